import QtQuick
import QtQuick.Controls

// The files of a damaged backup and how each differs; or, for a backup without checksums,
// the offer to record them from what it holds now.
Dialog {
    id: dialog
    objectName: "checkDialog"

    // The page's BackupVerifier.
    required property var backupVerifier
    property string path
    property string name
    property Item returnFocusTo: null
    readonly property bool unchecked: backupVerifier.revision, backupVerifier.lacksChecksums(path)

    function show(backupPath, spokenName, opener) {
        path = backupPath;
        name = spokenName;
        returnFocusTo = opener;
        open();
    }

    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 80 : 560, 560)
    modal: true
    title: unchecked ? "No checksums" : "Damaged backup"
    standardButtons: unchecked ? Dialog.Cancel | Dialog.Ok : Dialog.Close
    Overlay.modal: DialogScrim {
    }
    footer: DialogFooter {
    }
    onOpened: {
        if (unchecked)
            standardButton(Dialog.Ok).text = "Record checksums";
        const answer = standardButton(unchecked ? Dialog.Cancel : Dialog.Close);
        if (answer)
            answer.forceActiveFocus(Qt.TabFocusReason);
    }
    onClosed: if (returnFocusTo)
        returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
    onAccepted: if (unchecked)
        backupVerifier.recordChecksums(path)

    Label {
        objectName: "checkDialogText"
        width: parent.width
        wrapMode: Text.Wrap
        color: "white"
        text: dialog.unchecked ? "The " + dialog.name + " was made before Kestrane kept checksums, so it cannot be verified.\n\n" + "Recording checksums now trusts its content as it is now: damage that is already there would not be found." : (dialog.backupVerifier.revision, "The " + dialog.name + " no longer holds what was copied:\n\n" + dialog.backupVerifier.detailsText(dialog.path) + "\n\nRestore another backup, or make a new one.")
    }
}
