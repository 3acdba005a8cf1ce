import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// Every backup under the backup folder, newest first, with the room they take; open one,
// restore it or delete it.
Page {
    id: screen
    objectName: "backupsScreen"

    BackupsController {
        id: controller
        objectName: "backupsController"
        config: ConfigManager
        backupManager: BackupManager
        processManager: GameProcessManager
        secondPlace: SecondPlaceManager
        onRestoreFinished: (success, message) => screen.showMessage(message, success)
        onDeleteFinished: (success, message) => screen.showMessage(message, success)
    }

    // Reads backups against their checksums; its results outlive the page for the session.
    BackupVerifier {
        id: verifier
        objectName: "backupVerifier"
        backupManager: BackupManager
        onVerifyFinished: (success, message) => screen.verifyDone(success, message)
        onRestoreChecked: (path, damaged, details, suggestion, unchecked) => {
            confirmDialog.unchecked = damaged ? "" : unchecked;
            if (!damaged) {
                confirmDialog.open();
                return;
            }
            const candidate = screen.allBackupPaths().indexOf(suggestion);
            damagedDialog.details = details;
            damagedDialog.suggestedPath = candidate >= 0 ? suggestion : "";
            damagedDialog.suggested = candidate >= 0 ? controller.backups[candidate] : null;
            damagedDialog.distance = candidate >= 0 ? controller.timeApart(confirmDialog.index, candidate) : "";
            damagedDialog.open();
        }
    }
    function allBackupPaths() {
        return controller.backups.map(entry => entry.path);
    }

    // The backup a restore or a delete acts on, so that the highlight stays with it once
    // the list is read again (a restore adds a row above it; a delete takes it away, and
    // the row that takes its place is highlighted).
    property string actedOnPath
    property int actedOnIndex: -1
    property string actedOnButton
    function actOn(index, path, button) {
        listView.currentIndex = index;
        actedOnPath = path;
        actedOnIndex = index;
        actedOnButton = button;
    }
    // Where the keys go back to once a dialog closes: where they were (a click on another
    // row's button moved the highlight, and the keys with it, to that row).
    function keysTarget() {
        return ApplicationWindow.window ? ApplicationWindow.window.activeFocusItem : null;
    }
    // A control that has the keys and is then disabled (Verify all while it runs, Restore
    // while a restore runs) leaves them with the window itself.
    function keysLost() {
        const item = keysTarget();
        return !item || !item.parent;
    }
    function askRestore(index, returnFocusTo) {
        const entry = controller.backups[index];
        confirmDialog.returnFocusTo = returnFocusTo;
        confirmDialog.index = index;
        confirmDialog.remote = null;
        confirmDialog.entry = {
            "kind": entry.kind,
            "date": entry.date,
            "time": entry.time
        };
        confirmDialog.warning = controller.restoreWarning(index);
    }
    function restoreHighlight() {
        if (actedOnPath === "" || controller.isRestoring || controller.isDeleting)
            return;
        let row = allBackupPaths().indexOf(actedOnPath);
        const gone = row < 0;
        if (gone)
            row = Math.min(actedOnIndex, listView.count - 1);
        actedOnPath = "";
        if (row < 0)
            return;
        const keysHere = screen.activeFocus || screen.keysLost();
        listView.currentIndex = row;
        listView.positionViewAtIndex(row, ListView.Contain);
        if (keysHere && listView.currentItem)
            listView.currentItem.focusButton(gone ? "" : actedOnButton);
    }
    Connections {
        target: controller.list
        function onModelReset() {
            highlightLater.restart();
        }
    }
    // After the view's own handling of the new rows. A timer of the page's own, not a queued
    // call: it goes with the page.
    Timer {
        id: highlightLater
        interval: 0
        onTriggered: screen.restoreHighlight()
    }
    // A check of many backups ends on the first damaged one, highlighted, rather than
    // leaving the player to look for it.
    function verifyDone(success, message) {
        screen.showMessage(message, success);
        const paths = allBackupPaths();
        const first = paths.findIndex(path => verifier.isDamaged(path));
        if (first < 0 || paths.length < 2) {
            if (keysLost())
                verifyAllButton.forceActiveFocus(Qt.OtherFocusReason);
            return;
        }
        listView.currentIndex = first;
        listView.keysUsed = true;
        listView.keepCurrentInView = true;
        listView.revealCurrent();
        if (listView.currentItem)
            listView.currentItem.forceActiveFocus(Qt.OtherFocusReason);
    }

    // A failure stays on the page, as on the dashboard, until dismissed or a later action
    // succeeds; a success is the window's transient bar (the page's own, the controller has none).
    property string problem: ""
    function showMessage(message, success) {
        if (!success) {
            problem = message;
            return;
        }
        problem = "";
        if (ApplicationWindow.window)
            ApplicationWindow.window.showMessage(message, success);
    }
    Component.onCompleted: controller.refresh()

    function kindColor(kind) {
        switch (kind) {
        case "Launch":
            return Theme.primary;
        case "Manual":
            return Theme.secondary;
        case "Latest mirror":
            return Theme.accent;
        default:
            return Theme.muted;
        }
    }

    // Pushed on top: the page's first control takes the keys.
    StackView.onActivated: forceActiveFocus()
    background: Rectangle {
        color: Theme.pageBackground
    }
    header: TitleBar {
        title: "Kestrane - Backups"
        showBack: true
        backEnabled: !controller.isRestoring
        onBackClicked: if (!controller.isRestoring)
            ApplicationWindow.window.pages.pop()
        IconButton {
            objectName: "refreshButton"
            // Also while sizes are still being measured: a refresh starts the scan over.
            enabled: !controller.isRestoring && !controller.isDeleting
            iconName: "refresh"
            toolTipText: "Refresh"
            onClicked: controller.refresh()
        }
        IconButton {
            id: verifyAllButton
            objectName: "verifyAllButton"
            enabled: !verifier.isVerifying && !controller.isRestoring && !controller.isDeleting
            iconName: "verified_user"
            toolTipText: "Verify all"
            accessibleName: "Verify all backups against their checksums"
            onClicked: verifier.verifyAll(screen.allBackupPaths())
        }
    }

    // On a wide window the list keeps a readable width, centred.
    ColumnLayout {
        width: Math.min(parent.width - 56, 960)
        anchors {
            top: parent.top
            bottom: parent.bottom
            horizontalCenter: parent.horizontalCenter
            topMargin: 20
            bottomMargin: 16
        }
        spacing: 12

        // What failed and what to do, until dismissed.
        ProblemPanel {
            objectName: "backupsProblemPanel"
            Layout.fillWidth: true
            text: screen.problem
            textObjectName: "backupsProblemText"
            dismissObjectName: "dismissBackupsProblemButton"
            onDismissed: screen.problem = ""
        }

        // Why restoring is not possible right now (the game runs, a copy runs).
        NoteBanner {
            objectName: "restoreBlockedBanner"
            Layout.fillWidth: true
            visible: controller.restoreBlockedReason !== "" && !controller.isRestoring && (listView.count > 0 || secondPlace.listsRemoteCopies)
            text: controller.restoreBlockedReason
        }

        // What the backups take and what is left on their drive.
        SpaceLines {
            Layout.fillWidth: true
            source: controller
        }
        SelfCheckLine {
            visible: listView.count > 0
        }

        SecondPlaceLine {
            id: secondPlace
            Layout.fillWidth: true
            noLocalCopies: listView.count === 0 && !controller.isScanning
            restoreBlockedReason: controller.restoreBlockedReason
            onSaid: (message, ok) => screen.showMessage(message, ok)
            // Confirmed as a local restore is; the copy is downloaded and checked first.
            onRestoreAsked: row => {
                confirmDialog.returnFocusTo = screen.keysTarget();
                confirmDialog.index = -1;
                confirmDialog.remote = row;
                confirmDialog.entry = {
                    "kind": row.kindText,
                    "date": row.date,
                    "time": row.time
                };
                confirmDialog.warning = "";
                confirmDialog.unchecked = "";
                confirmDialog.open();
            }
        }

        ListView {
            id: listView
            objectName: "backupList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            // Only the rows in view are made: a thousand backups cost what a screenful does.
            model: controller.list
            reuseItems: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                id: listScrollBar
                policy: listView.contentHeight > listView.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                minimumSize: 0.06
            }
            // The list takes the keys first: arrows move a row, Page Up/Down a screenful,
            // Home and End to either end. The highlighted row is the list's stop on the Tab
            // chain, and its buttons follow it.
            focus: true
            keyNavigationEnabled: true
            Accessible.role: Accessible.List
            Accessible.name: "Backups"
            // The first row is where the keys start.
            onCountChanged: if (currentIndex < 0 && count > 0)
                currentIndex = 0
            // The current row is marked once the keys are used, not for mouse users.
            property bool keysUsed: false
            // A row the page brought into view (the first damaged one) stays there while the
            // rows above it grow their status lines and a panel above the list takes room,
            // until the player scrolls.
            property bool keepCurrentInView: false
            function revealCurrent() {
                if (keepCurrentInView && currentIndex >= 0) {
                    forceLayout();
                    positionViewAtIndex(currentIndex, ListView.Contain);
                }
            }
            onHeightChanged: revealCurrent()
            onContentHeightChanged: revealCurrent()
            onMovementStarted: keepCurrentInView = false
            // Keys that come back to the list land on the highlighted row, not on a button
            // it had before.
            onActiveFocusChanged: if (!activeFocus && currentItem)
                currentItem.forgetButtons()
            Keys.onPressed: event => {
                keysUsed = true;
                const page = Math.max(1, Math.floor(height / 82) - 1);
                if (event.key === Qt.Key_PageDown)
                    currentIndex = Math.min(count - 1, currentIndex + page);
                else if (event.key === Qt.Key_PageUp)
                    currentIndex = Math.max(0, currentIndex - page);
                else if (event.key === Qt.Key_Home)
                    currentIndex = 0;
                else if (event.key === Qt.Key_End)
                    currentIndex = count - 1;
                else
                    return;
                event.accepted = true;
            }

            delegate: BackupRow {
                kindColor: screen.kindColor(kind)
                statusText: verifier.revision, verifier.statusText(path)
                placeText: SecondPlaceManager.revision, SecondPlaceManager.placeText(path)
                onPlaceClicked: SecondPlaceManager.checkThereAt(path)
                damaged: verifier.revision, verifier.isDamaged(path)
                unchecked: verifier.revision, verifier.lacksChecksums(path)
                verifyEnabled: !verifier.isVerifying && !controller.isRestoring
                deletable: !controller.isDeleting && !controller.isRestoring && !(isMirror && controller.isRunActive)
                deleteBlockedReason: isMirror && controller.isRunActive ? "The latest mirror is in use while the game runs." : ""
                restoreBlockedReason: controller.restoreBlockedReason
                keysUsed: listView.keysUsed
                // Clear of the scroll bar.
                rightGap: listScrollBar.visible ? listScrollBar.width + 6 : 0
                onVerifyClicked: verifier.verify(path)
                onOpenClicked: controller.openFolder(path)
                onDetailsClicked: {
                    listView.currentIndex = index;
                    checkDialog.show(path, spokenName, screen.keysTarget());
                }
                onDeleteClicked: button => {
                    screen.actOn(index, path, "deleteButton");
                    deleteDialog.returnFocusTo = screen.keysTarget();
                    deleteDialog.index = index;
                    deleteDialog.text = controller.deleteQuestion(index);
                    deleteDialog.open();
                }
                // The backup is checked first; the answer opens the confirmation (restoreChecked).
                onRestoreClicked: button => {
                    screen.actOn(index, path, "restoreButton");
                    screen.askRestore(index, screen.keysTarget());
                    verifier.checkBeforeRestore(path, controller.restoreCandidates(index));
                }
            }

            // Nothing yet: say when backups are made.
            NoBackupsYet {
                objectName: "emptyState"
                anchors.centerIn: parent
                width: Math.min(parent.width, 460)
                visible: listView.count === 0 && !controller.isScanning && !secondPlace.listsRemoteCopies
            }

            BusyIndicator {
                objectName: "scanSpinner"
                anchors.centerIn: parent
                running: controller.isScanning && listView.count === 0
                visible: running
            }
        }
    }

    // While a restore runs the page stays put and shows that it works.
    RestoreOverlay {
        visible: controller.isRestoring
        progress: controller.restoreProgress
        progressText: controller.restoreProgressText
        cancellable: controller.canCancelRestore
        onCancelClicked: controller.cancelRestore()
    }

    // While backups are read: how far, and a way to stop.
    VerifyBar {
        visible: verifier.isVerifying
        progress: verifier.progress
        progressText: verifier.progressText
        onStopClicked: verifier.stop()
    }

    CheckDialog {
        id: checkDialog
        backupVerifier: verifier
    }

    DamagedRestoreDialog {
        id: damagedDialog
        entry: confirmDialog.entry
        onRestoreSuggested: {
            const candidate = screen.allBackupPaths().indexOf(damagedDialog.suggestedPath);
            if (candidate < 0)
                return;
            screen.actOn(candidate, damagedDialog.suggestedPath, "restoreButton");
            listView.currentIndex = candidate;
            screen.askRestore(candidate, confirmDialog.returnFocusTo);
            confirmDialog.unchecked = "";
            confirmDialog.open();
        }
        onRestoreAnyway: confirmDialog.open()
    }

    ConfirmDialog {
        id: confirmDialog
        objectName: "restoreDialog"
        textObjectName: "restoreDialogText"
        property int index: -1
        property var entry: ({})
        // The row of a copy in the second place; null for one of this PC.
        property var remote: null
        // What an incomplete backup lacks; empty for a complete one.
        property string warning
        // Why the backup could not be checked; empty when it was.
        property string unchecked
        title: unchecked !== "" ? "Restore a backup that could not be checked?" : warning === "" ? "Restore this backup?" : "Restore an incomplete backup?"
        acceptText: unchecked !== "" ? "Restore anyway" : "Restore"
        text: "The " + (entry.kind || "") + " backup of " + (entry.date || "") + ", " + (entry.time || "") + " will replace everything in\n" + controller.saveFolder + (remote ? "\n\nIt is first downloaded from " + SecondPlaceManager.target + " and checked against its checksum list. Your current saves are then kept as a copy." : "\n\nYour current saves are first kept as a copy, listed here as Before restore.") + (warning === "" ? "" : "\n\n" + warning) + (unchecked === "" ? "" : "\n\n" + unchecked + " Restore it anyway?")
        onAccepted: {
            if (remote)
                controller.restoreRemote(remote.kind, remote.name, remote.kindText + " backup of " + remote.date + ", " + remote.time);
            else
                controller.restore(index);
        }
    }

    ConfirmDialog {
        id: deleteDialog
        objectName: "deleteDialog"
        textObjectName: "deleteDialogText"
        property int index: -1
        title: "Delete this backup?"
        acceptText: "Delete"
        onAccepted: controller.remove(index)
    }
}
