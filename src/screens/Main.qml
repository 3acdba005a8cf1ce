import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The application view: title, theme and home. Hidden until the window preparation shows it.
ApplicationWindow {
    id: window

    // Set from C++ once the models are registered; the view tree starts then.
    property bool rootActive: false

    title: "Kestrane"
    width: 800
    height: 600
    visible: false

    Material.theme: Material.Dark
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.pageBackground
    Material.foreground: "white"
    font.family: Theme.bodyFont

    background: Rectangle {
        color: Theme.pageBackground
    }

    StackView {
        id: pageStack
        objectName: "pageStack"
        anchors.fill: parent
        // The page on top, and within it its first control, has the keyboard focus.
        focus: true
    }

    MessageBar {
        id: messageBar
        objectName: "messageBar"
    }

    // Asks before ending what protects the game (set from C++); none in a bare view.
    property var exitGuard: null

    // Closing the window while the game is protected, or a copy or a restore runs, asks
    // first; otherwise the window closes and the program ends at once.
    onClosing: close => {
        const question = exitGuard ? exitGuard.exitQuestion() : "";
        if (question === "")
            return;
        close.accepted = false;
        askExit(question);
    }
    function askExit(question) {
        exitDialog.question = question;
        exitDialog.returnFocusTo = window.activeFocusItem;
        exitDialog.open();
    }

    Dialog {
        id: exitDialog
        objectName: "exitDialog"
        property string question
        property Item returnFocusTo: null
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(window.width - 80, 520)
        modal: true
        title: "Exit Kestrane?"
        standardButtons: Dialog.Cancel | Dialog.Ok
        Component.onCompleted: {
            standardButton(Dialog.Ok).text = "Exit";
            standardButton(Dialog.Cancel).text = "Keep Running";
        }
        Overlay.modal: DialogScrim {
        }
        footer: DialogFooter {
        }
        // Staying is the safe answer: it has the keys, and the ring that says so.
        onOpened: standardButton(Dialog.Cancel).forceActiveFocus(Qt.TabFocusReason)
        onClosed: if (returnFocusTo)
            returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
        Shortcut {
            sequences: ["Return", "Enter"]
            enabled: exitDialog.opened
            onActivated: exitDialog.standardButton(Dialog.Ok).activeFocus ? exitDialog.accept() : exitDialog.reject()
        }
        Label {
            objectName: "exitDialogText"
            width: parent.width
            wrapMode: Text.Wrap
            color: "white"
            text: exitDialog.question
        }
        onAccepted: if (window.exitGuard)
            window.exitGuard.exitNow()
        onRejected: if (window.exitGuard)
            window.exitGuard.keepRunning()
    }

    onRootActiveChanged: {
        if (rootActive && pageStack.depth === 0)
            pageStack.push(Qt.resolvedUrl("AppRoot.qml"), {}, StackView.Immediate);
    }

    // Shared pieces for the screens.
    function showMessage(text, success) {
        messageBar.show(text, success);
    }
    readonly property alias pages: pageStack
}
