import QtQuick
import QtQuick.Controls

// A question with a safe answer and an action: the safe answer has the keys when it opens,
// so Enter right away changes nothing; Tab moves between the answers and Enter presses the
// one with the ring. The control that opened it has the keys again once it closes.
Dialog {
    id: dialog

    property string text
    property string textObjectName
    property string acceptText: "OK"
    property string rejectText: "Cancel"
    property Item returnFocusTo: null

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 80 : 520, 520)
    modal: true
    standardButtons: Dialog.Cancel | Dialog.Ok
    Component.onCompleted: {
        standardButton(Dialog.Ok).text = Qt.binding(() => dialog.acceptText);
        standardButton(Dialog.Cancel).text = Qt.binding(() => dialog.rejectText);
    }
    onOpened: standardButton(Dialog.Cancel).forceActiveFocus(Qt.TabFocusReason)
    onClosed: if (returnFocusTo)
        returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)

    Overlay.modal: DialogScrim {
    }
    footer: DialogFooter {
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: dialog.opened
        onActivated: dialog.standardButton(Dialog.Ok).activeFocus ? dialog.accept() : dialog.reject()
    }

    Label {
        objectName: dialog.textObjectName
        width: parent.width
        wrapMode: Text.Wrap
        color: "white"
        text: dialog.text
    }
}
