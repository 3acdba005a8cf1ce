import QtQuick
import QtQuick.Controls

// A restore of a backup that no longer holds what was copied: the player chooses between
// the closest backup that verifies, the damaged one, and nothing.
Dialog {
    id: dialog
    objectName: "damagedRestoreDialog"

    // The backup asked for: kind, date and time.
    property var entry: ({})
    property string details
    // The closest backup in time that verifies (kind, date, time), or null; and how far
    // from the one asked for it is ("from the same moment", "5 min earlier").
    property var suggested: null
    property string distance
    property string suggestedPath
    property Item returnFocusTo: null

    signal restoreSuggested
    signal restoreAnyway

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 80 : 560, 560)
    modal: true
    title: "This backup is damaged"
    Overlay.modal: DialogScrim {
    }
    onOpened: cancelButton.forceActiveFocus(Qt.TabFocusReason)
    // Enter presses the answer that has the ring; Cancel has it first.
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: dialog.opened
        onActivated: {
            if (suggestedButton.activeFocus)
                suggestedButton.clicked();
            else if (anywayButton.activeFocus)
                anywayButton.clicked();
            else
                dialog.reject();
        }
    }
    onRejected: if (returnFocusTo)
        returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)

    Label {
        objectName: "damagedRestoreText"
        width: parent.width
        wrapMode: Text.Wrap
        color: "white"
        text: "The " + (dialog.entry.kind || "") + " backup of " + (dialog.entry.date || "") + ", " + (dialog.entry.time || "") + " no longer holds what was copied:\n\n" + dialog.details + (dialog.suggested ? "\n\nThe closest backup that verifies is the " + dialog.suggested.kind + " backup of " + dialog.suggested.date + ", " + dialog.suggested.time + ", " + dialog.distance + "." : "\n\nNo other backup verifies.")
    }
    footer: DialogFooter {
        DialogAnswer {
            id: cancelButton
            objectName: "damagedCancelButton"
            text: "Cancel"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        DialogAnswer {
            id: suggestedButton
            objectName: "restoreSuggestedButton"
            text: "Restore that one"
            visible: dialog.suggested !== null
            onClicked: {
                dialog.close();
                dialog.restoreSuggested();
            }
        }
        DialogAnswer {
            id: anywayButton
            objectName: "restoreAnywayButton"
            text: "Restore anyway"
            onClicked: {
                dialog.close();
                dialog.restoreAnyway();
            }
        }
    }
}
