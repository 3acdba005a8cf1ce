import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Covers the Backups page while a restore runs: the page stays put and shows that it works.
Rectangle {
    id: overlay
    objectName: "restoreOverlay"

    // 0 to 1, and "1,204 of 3,004 files · 212 of 500 MB".
    property real progress
    property string progressText
    // A restore from the second place before the saves are touched: it may still be cancelled.
    // Once the saves are being replaced, as for a copy here, it is not.
    property bool cancellable: false
    signal cancelClicked

    anchors.fill: parent
    color: Qt.rgba(0, 0, 0, 0.55)
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
    }
    // The page behind waits: while Cancel is offered, the keys stay on it (the dialog that
    // started the restore hands them back to its row as it closes).
    readonly property Item focusHolder: Window.activeFocusItem
    function claimKeys() {
        if (visible && cancellable && cancelButton.visible && !cancelButton.activeFocus)
            cancelButton.forceActiveFocus(Qt.TabFocusReason);
    }
    onFocusHolderChanged: claim.restart()
    // Once the focus has settled (a timer of its own: it goes with the overlay).
    Timer {
        id: claim
        interval: 0
        onTriggered: overlay.claimKeys()
    }
    Shortcut {
        sequence: "Escape"
        enabled: overlay.visible && overlay.cancellable
        onActivated: overlay.cancelClicked()
    }
    // On a solid card: the rows underneath must not show through the words.
    Rectangle {
        objectName: "restorePanel"
        anchors.centerIn: parent
        width: restoreColumn.implicitWidth + 48
        height: restoreColumn.implicitHeight + 40
        radius: 12
        color: Theme.card
        border.width: 1
        border.color: Theme.border
    }
    ColumnLayout {
        id: restoreColumn
        anchors.centerIn: parent
        spacing: 12
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Restoring\u2026"
            color: "white"
            font.pixelSize: 16
        }
        // Determinate and repainted only when the figures change: no endless animation.
        ProgressBar {
            objectName: "restoreProgress"
            Accessible.name: "Restore progress"
            Layout.preferredWidth: Math.min(320, overlay.width - 96)
            from: 0
            to: 1
            value: overlay.progress
        }
        // A restore from the second place says its step above the figures.
        Label {
            Layout.alignment: Qt.AlignHCenter
            horizontalAlignment: Text.AlignHCenter
            text: overlay.progressText
            color: "white"
        }
        DialogAnswer {
            id: cancelButton
            objectName: "cancelRestoreButton"
            Layout.alignment: Qt.AlignHCenter
            visible: overlay.cancellable
            text: "Cancel"
            Accessible.name: "Cancel the restore"
            onClicked: overlay.cancelClicked()
            // The one thing to do here has the keys, ring and all; Escape presses it too.
            onVisibleChanged: claim.restart()
        }
    }
}
