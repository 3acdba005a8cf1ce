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
        onRestoreFinished: (success, message) => screen.showMessage(message, success)
        onDeleteFinished: (success, message) => screen.showMessage(message, success)
    }

    // Reads backups against their checksums; its results outlive the page for the session.
    BackupVerifier {
        id: verifier
        objectName: "backupVerifier"
        backupManager: BackupManager
        onVerifyFinished: (success, message) => screen.showMessage(message, success)
        onRestoreChecked: (path, damaged, details, suggestion, unchecked) => {
            confirmDialog.unchecked = damaged ? "" : unchecked
            if (!damaged) {
                confirmDialog.open()
                return
            }
            damagedDialog.details = details
            damagedDialog.suggestion = screen.allBackupPaths().indexOf(suggestion)
            damagedDialog.open()
        }
    }
    function allBackupPaths() {
        return controller.backups.map(entry => entry.path)
    }

    // A failure stays on the page, as on the dashboard, until dismissed or a later action
    // succeeds; a success is the window's transient bar (the page's own, the controller has none).
    property string problem: ""
    function showMessage(message, success) {
        if (!success) {
            problem = message
            return
        }
        problem = ""
        if (ApplicationWindow.window)
            ApplicationWindow.window.showMessage(message, success)
    }
    Component.onCompleted: controller.refresh()

    function kindColor(kind) {
        switch (kind) {
        case "Launch": return Theme.primary
        case "Manual": return Theme.secondary
        case "Latest mirror": return Theme.accent
        default: return Theme.muted
        }
    }

    // Pushed on top: the page's first control takes the keys.
    StackView.onActivated: forceActiveFocus()
    background: Rectangle { color: Theme.pageBackground }
    header: TitleBar {
        title: "Kestrane - Backups"
        showBack: true
        backEnabled: !controller.isRestoring
        onBackClicked: if (!controller.isRestoring) ApplicationWindow.window.pages.pop()
        IconButton {
            objectName: "refreshButton"
            // Also while sizes are still being measured: a refresh starts the scan over.
            enabled: !controller.isRestoring && !controller.isDeleting
            iconName: "refresh"
            toolTipText: "Refresh"
            onClicked: controller.refresh()
        }
        IconButton {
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
        anchors { top: parent.top; bottom: parent.bottom; horizontalCenter: parent.horizontalCenter; topMargin: 20; bottomMargin: 16 }
        spacing: 12

        // What failed and what to do, until dismissed.
        Rectangle {
            objectName: "backupsProblemPanel"
            Layout.fillWidth: true
            visible: screen.problem !== ""
            implicitHeight: backupsProblemRow.implicitHeight + 20
            radius: 10
            color: Qt.rgba(Theme.failure.r, Theme.failure.g, Theme.failure.b, 0.18)
            border.width: 1
            border.color: Theme.failure
            RowLayout {
                id: backupsProblemRow
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 14; rightMargin: 4 }
                spacing: 10
                MaterialIcon { Layout.alignment: Qt.AlignTop; Layout.topMargin: 8; name: "error_outline"; size: 20; color: "#FF8A80" }
                Label {
                    objectName: "backupsProblemText"
                    Layout.fillWidth: true
                    text: screen.problem
                    color: "white"
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                IconButton {
                    objectName: "dismissBackupsProblemButton"
                    Layout.alignment: Qt.AlignTop
                    iconName: "close"
                    iconColor: Theme.muted
                    toolTipText: "Dismiss"
                    accessibleName: "Dismiss this problem"
                    onClicked: screen.problem = ""
                }
            }
        }

        // Why restoring is not possible right now (the game runs, a copy runs).
        Rectangle {
            objectName: "restoreBlockedBanner"
            Layout.fillWidth: true
            visible: controller.restoreBlockedReason !== "" && !controller.isRestoring && listView.count > 0
            implicitHeight: 44
            radius: 8
            color: "transparent"
            border.color: Theme.secondary
            RowLayout {
                anchors { fill: parent; leftMargin: 14; rightMargin: 14 }
                spacing: 10
                MaterialIcon { name: "info"; size: 20; color: Theme.secondary }
                Label {
                    Layout.fillWidth: true
                    text: controller.restoreBlockedReason
                    color: "white"
                    elide: Text.ElideRight
                }
            }
        }

        // What the backups take and what is left on their drive.
        RowLayout {
            Layout.fillWidth: true
            visible: controller.spaceText !== ""
            spacing: 8
            MaterialIcon { name: "storage"; size: 18; color: Theme.muted }
            Label {
                id: spaceLine
                objectName: "spaceLine"
                Layout.fillWidth: true
                text: controller.spaceText
                color: Theme.muted
                font.pixelSize: 13
                elide: Text.ElideRight
                HoverHandler { id: spaceHover }
                ToolTip.visible: spaceHover.hovered && truncated
                ToolTip.text: text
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
            // Home and End to either end; Tab goes on to the row's buttons.
            focus: true
            keyNavigationEnabled: true
            Accessible.name: "Backups"
            // The first row is where the keys start.
            onCountChanged: if (currentIndex < 0 && count > 0) currentIndex = 0
            // The current row is marked once the keys are used, not for mouse users.
            property bool keysUsed: false
            Keys.onPressed: (event) => {
                keysUsed = true
                const page = Math.max(1, Math.floor(height / 82) - 1)
                if (event.key === Qt.Key_PageDown)
                    currentIndex = Math.min(count - 1, currentIndex + page)
                else if (event.key === Qt.Key_PageUp)
                    currentIndex = Math.max(0, currentIndex - page)
                else if (event.key === Qt.Key_Home)
                    currentIndex = 0
                else if (event.key === Qt.Key_End)
                    currentIndex = count - 1
                else if (event.key === Qt.Key_Tab && currentItem)
                    currentItem.focusFirstButton()
                else
                    return
                event.accepted = true
            }

            delegate: Rectangle {
                id: row
                required property int index
                required property string kind
                required property string date
                required property string time
                required property string path
                required property var files
                required property string size
                required property bool isMirror
                // How a screen reader names this backup in its actions.
                required property string spokenName
                // "Incomplete: 3 files missing"; empty for a complete copy.
                required property string incomplete
                readonly property bool sizeKnown: files >= 0
                readonly property bool deletable: !controller.isDeleting && !controller.isRestoring
                                                  && !(isMirror && controller.isRunActive)
                objectName: "backupRow" + index
                // Tab walks this row's buttons only: the highlighted row is the one they act on.
                function focusFirstButton() { (verifyButton.enabled ? verifyButton : openButton).forceActiveFocus(Qt.TabFocusReason) }
                // The list is a focus scope: the button lets go, or the list would hand it the keys again.
                function returnToList(reason) {
                    verifyButton.focus = false
                    openButton.focus = false
                    deleteButton.focus = false
                    restoreButton.focus = false
                    listView.forceActiveFocus(reason)
                }
                // A button of this row that has the keys makes it the highlighted row.
                readonly property bool holdsFocus: verifyButton.activeFocus || openButton.activeFocus || deleteButton.activeFocus || restoreButton.activeFocus
                onHoldsFocusChanged: if (holdsFocus) { listView.currentIndex = index; listView.keysUsed = true }
                // Clear of the scroll bar.
                width: ListView.view.width - (listScrollBar.visible ? listScrollBar.width + 6 : 0)
                // An incomplete copy that was also checked tells both, so the row grows.
                implicitHeight: Math.max(72, rowText.implicitHeight + 20)
                radius: 12
                color: Theme.card
                readonly property bool marked: row.ListView.isCurrentItem && (listView.activeFocus || holdsFocus) && listView.keysUsed
                border.width: marked ? 2 : 1
                border.color: marked ? Theme.focusRing : Theme.border

                // Anchored rather than laid out, so that every row puts its parts in the same columns.
                Rectangle {
                    id: chip
                    anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
                    width: 112
                    height: 28
                    radius: 14
                    color: "transparent"
                    border.width: 1.5
                    border.color: screen.kindColor(row.kind)
                    Label {
                        anchors.centerIn: parent
                        text: row.kind
                        color: screen.kindColor(row.kind)
                        font.pixelSize: 13
                        font.weight: Font.Medium
                    }
                }
                Column {
                    id: rowText
                    anchors { left: chip.right; leftMargin: 20; right: verifyButton.left; rightMargin: 12; verticalCenter: parent.verticalCenter }
                    spacing: 2
                    // The time is never cut: when room is short the date gives way first.
                    Row {
                        width: parent.width
                        spacing: 8
                        Label {
                            objectName: "backupDate"
                            width: Math.min(implicitWidth, parent.width - timeLabel.implicitWidth - parent.spacing)
                            text: row.date
                            font.family: Theme.headingFont
                            font.pixelSize: 18
                            color: "white"
                            elide: Text.ElideRight
                        }
                        Label {
                            id: timeLabel
                            objectName: "backupTime"
                            text: row.time
                            font.family: Theme.headingFont
                            font.pixelSize: 18
                            color: "white"
                        }
                    }
                    Label {
                        objectName: "backupSize"
                        width: parent.width
                        text: row.sizeKnown ? Number(row.files).toLocaleString(Qt.locale("en_US"), "f", 0) + (row.files === 1 ? " file" : " files") + " \u00B7 " + row.size
                                            : "Measuring\u2026"
                        color: Theme.muted
                        font.pixelSize: 13
                        elide: Text.ElideRight
                        HoverHandler { id: sizeHover }
                        ToolTip.visible: sizeHover.hovered && truncated
                        ToolTip.text: text
                    }
                    // A copy that lacks files of the saves never passes for a complete one.
                    Label {
                        objectName: "backupIncomplete"
                        width: parent.width
                        visible: row.incomplete !== ""
                        text: row.incomplete
                        color: Theme.error
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        elide: Text.ElideRight
                    }
                    // What the last check found; a damaged or unchecked row opens its details.
                    Label {
                        id: checkLabel
                        objectName: "verifyStatus"
                        width: parent.width
                        visible: text !== ""
                        text: verifier.revision, verifier.statusText(row.path)
                        readonly property bool damaged: verifier.revision, verifier.isDamaged(row.path)
                        readonly property bool unchecked: verifier.revision, verifier.lacksChecksums(row.path)
                        color: damaged ? Theme.error : unchecked ? Theme.muted : Theme.accent
                        font.pixelSize: 13
                        font.underline: damaged || unchecked
                        elide: Text.ElideRight
                        MouseArea {
                            anchors.fill: parent
                            enabled: checkLabel.damaged || checkLabel.unchecked
                            cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                            onClicked: checkDialog.show(row.path, row.spokenName)
                        }
                    }
                }
                IconButton {
                    id: verifyButton
                    objectName: "verifyButton"
                    anchors { right: openButton.left; rightMargin: 2; verticalCenter: parent.verticalCenter }
                    iconName: "verified_user"
                    iconColor: Theme.muted
                    toolTipText: "Verify"
                    accessibleName: "Verify the " + row.spokenName
                    enabled: !verifier.isVerifying && !controller.isRestoring
                    KeyNavigation.tab: openButton
                    Keys.onBacktabPressed: row.returnToList(Qt.BacktabFocusReason)
                    onClicked: verifier.verify(row.path)
                }
                IconButton {
                    id: openButton
                    objectName: "openFolderButton"
                    anchors { right: deleteButton.left; rightMargin: 2; verticalCenter: parent.verticalCenter }
                    iconName: "folder_open"
                    iconColor: Theme.muted
                    toolTipText: "Open folder"
                    accessibleName: "Open the folder of the " + row.spokenName
                    KeyNavigation.tab: deleteButton.enabled ? deleteButton : restoreButton
                    Keys.onBacktabPressed: verifyButton.enabled ? verifyButton.forceActiveFocus(Qt.BacktabFocusReason)
                                                                : row.returnToList(Qt.BacktabFocusReason)
                    onClicked: controller.openFolder(row.path)
                }
                IconButton {
                    id: deleteButton
                    objectName: "deleteButton"
                    anchors { right: restoreButton.left; rightMargin: 6; verticalCenter: parent.verticalCenter }
                    iconName: "delete_outline"
                    iconColor: Theme.muted
                    toolTipText: "Delete"
                    accessibleName: "Delete the " + row.spokenName
                    Accessible.description: row.isMirror && controller.isRunActive ? "The latest mirror is in use while the game runs." : ""
                    enabled: row.deletable
                    KeyNavigation.tab: restoreButton
                    KeyNavigation.backtab: openButton
                    onClicked: {
                        deleteDialog.returnFocusTo = deleteButton
                        deleteDialog.index = row.index
                        deleteDialog.question = controller.deleteQuestion(row.index)
                        deleteDialog.open()
                    }
                }
                ActionButton {
                    id: restoreButton
                    objectName: "restoreButton"
                    anchors { right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter }
                    width: 132
                    height: 40
                    font.pixelSize: 15
                    text: "Restore"
                    Accessible.name: "Restore the " + row.spokenName
                    Accessible.description: controller.restoreBlockedReason
                    iconName: "settings_backup_restore"
                    outlined: true
                    fillColor: Theme.secondary
                    labelColor: Theme.secondary
                    enabled: controller.restoreBlockedReason === ""
                    Keys.onBacktabPressed: (deleteButton.enabled ? deleteButton : openButton).forceActiveFocus(Qt.BacktabFocusReason)
                    // Past the row's last button the keys go back to the list.
                    Keys.onTabPressed: row.returnToList(Qt.TabFocusReason)
                    // The backup is checked first; the answer opens the confirmation (restoreChecked).
                    onClicked: {
                        confirmDialog.returnFocusTo = restoreButton
                        confirmDialog.index = row.index
                        confirmDialog.entry = { kind: row.kind, date: row.date, time: row.time }
                        confirmDialog.warning = controller.restoreWarning(row.index)
                        verifier.checkBeforeRestore(row.path, screen.allBackupPaths())
                    }
                    ToolTip.visible: hovered && !enabled
                    ToolTip.text: controller.restoreBlockedReason
                }
            }

            // Nothing yet: say when backups are made.
            ColumnLayout {
                objectName: "emptyState"
                anchors.centerIn: parent
                width: Math.min(parent.width, 460)
                visible: listView.count === 0 && !controller.isScanning
                spacing: 10
                MaterialIcon { Layout.alignment: Qt.AlignHCenter; name: "inventory_2"; size: 48; color: Theme.muted }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    text: "No backups yet"
                    font.family: Theme.headingFont
                    font.pixelSize: 20
                    color: "white"
                }
                Label {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    text: "Kestrane makes a backup when you launch the game from the dashboard, mirrors your saves every few minutes while it runs, and copies them whenever you press Manual Backup."
                }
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
    Rectangle {
        objectName: "restoreOverlay"
        anchors.fill: parent
        visible: controller.isRestoring
        color: Qt.rgba(0, 0, 0, 0.55)
        MouseArea { anchors.fill: parent; hoverEnabled: true }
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
            Label { Layout.alignment: Qt.AlignHCenter; text: "Restoring\u2026"; color: "white"; font.pixelSize: 16 }
            // Determinate and repainted only when the figures change: no endless animation.
            ProgressBar {
                objectName: "restoreProgress"
                Accessible.name: "Restore progress"
                Layout.preferredWidth: Math.min(320, screen.width - 96)
                from: 0
                to: 1
                value: controller.restoreProgress
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: controller.restoreProgressText
                color: "white"
            }
        }
    }

    // While backups are read: how far, and a way to stop.
    Rectangle {
        objectName: "verifyBar"
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: visible ? 64 : 0
        visible: verifier.isVerifying
        color: Theme.card
        RowLayout {
            anchors { fill: parent; leftMargin: 24; rightMargin: 24 }
            spacing: 16
            Label { text: "Verifying…"; color: "white" }
            ColumnLayout {
                Layout.fillWidth: true
                ProgressBar {
                    objectName: "verifyProgress"
                    Layout.fillWidth: true
                    from: 0
                    to: 1
                    value: verifier.progress
                }
                Label { text: verifier.progressText; color: Theme.muted; font.pixelSize: 12 }
            }
            Button {
                objectName: "verifyStopButton"
                text: "Stop"
                onClicked: verifier.stop()
            }
        }
    }

    // The files of a damaged backup and how each differs; or, for a backup without
    // checksums, the offer to record them from what it holds now.
    Dialog {
        id: checkDialog
        objectName: "checkDialog"
        property string path
        property string name
        readonly property bool unchecked: verifier.revision, verifier.lacksChecksums(path)
        function show(backupPath, spokenName) {
            path = backupPath
            name = spokenName
            open()
        }
        anchors.centerIn: parent
        width: Math.min(screen.width - 80, 560)
        modal: true
        title: unchecked ? "No checksums" : "Damaged backup"
        standardButtons: unchecked ? Dialog.Cancel | Dialog.Ok : Dialog.Close
        onOpened: if (unchecked) standardButton(Dialog.Ok).text = "Record checksums"
        onAccepted: if (unchecked) verifier.recordChecksums(path)
        Label {
            objectName: "checkDialogText"
            width: parent.width
            wrapMode: Text.Wrap
            color: "white"
            text: checkDialog.unchecked
                  ? "The " + checkDialog.name + " was made before Kestrane kept checksums, so it cannot be verified.\n\n"
                    + "Recording checksums now trusts its content as it is now: damage that is already there would not be found."
                  : (verifier.revision, "The " + checkDialog.name + " no longer holds what was copied:\n\n"
                     + verifier.detailsText(checkDialog.path)
                     + "\n\nRestore another backup, or make a new one.")
        }
    }

    // A restore of a backup that no longer holds what was copied: the player chooses.
    Dialog {
        id: damagedDialog
        objectName: "damagedRestoreDialog"
        property string details
        property int suggestion: -1
        readonly property var suggested: suggestion >= 0 ? controller.backups[suggestion] : null
        anchors.centerIn: parent
        width: Math.min(screen.width - 80, 560)
        modal: true
        title: "This backup is damaged"
        onOpened: cancelButton.forceActiveFocus()
        Label {
            objectName: "damagedRestoreText"
            width: parent.width
            wrapMode: Text.Wrap
            color: "white"
            text: "The " + (confirmDialog.entry.kind || "") + " backup of " + (confirmDialog.entry.date || "") + ", "
                  + (confirmDialog.entry.time || "") + " no longer holds what was copied:\n\n" + damagedDialog.details
                  + (damagedDialog.suggested
                     ? "\n\nThe newest backup that verifies is the " + damagedDialog.suggested.kind + " backup of "
                       + damagedDialog.suggested.date + ", " + damagedDialog.suggested.time + "."
                     : "\n\nNo other backup verifies.")
        }
        footer: DialogButtonBox {
            Button {
                id: cancelButton
                objectName: "damagedCancelButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "restoreSuggestedButton"
                text: "Restore that one"
                visible: damagedDialog.suggested !== null
                onClicked: {
                    const entry = damagedDialog.suggested
                    confirmDialog.index = damagedDialog.suggestion
                    confirmDialog.entry = { kind: entry.kind, date: entry.date, time: entry.time }
                    confirmDialog.warning = controller.restoreWarning(damagedDialog.suggestion)
                    confirmDialog.unchecked = ""
                    damagedDialog.close()
                    confirmDialog.open()
                }
            }
            Button {
                objectName: "restoreAnywayButton"
                text: "Restore anyway"
                onClicked: {
                    damagedDialog.close()
                    confirmDialog.open()
                }
            }
        }
    }

    Dialog {
        id: confirmDialog
        // The control that opened the dialog has the keys again once it closes.
        property Item returnFocusTo: null
        onClosed: if (returnFocusTo) returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
        objectName: "restoreDialog"
        property int index: -1
        property var entry: ({})
        // What an incomplete backup lacks; empty for a complete one.
        property string warning
        // Why the backup could not be checked; empty when it was.
        property string unchecked
        anchors.centerIn: parent
        width: Math.min(screen.width - 80, 520)
        modal: true
        title: unchecked !== "" ? "Restore a backup that could not be checked?"
             : warning === "" ? "Restore this backup?" : "Restore an incomplete backup?"
        standardButtons: Dialog.Cancel | Dialog.Ok
        onUncheckedChanged: standardButton(Dialog.Ok).text = unchecked !== "" ? "Restore anyway" : "Restore"
        Component.onCompleted: standardButton(Dialog.Ok).text = "Restore"
        onOpened: standardButton(Dialog.Cancel).forceActiveFocus()
        // Enter presses the answer that has the focus (Tab moves between them).
        Shortcut {
            sequences: ["Return", "Enter"]
            enabled: confirmDialog.opened
            onActivated: confirmDialog.standardButton(Dialog.Ok).activeFocus ? confirmDialog.accept() : confirmDialog.reject()
        }

        Label {
            objectName: "restoreDialogText"
            width: parent.width
            wrapMode: Text.Wrap
            color: "white"
            text: "The " + (confirmDialog.entry.kind || "") + " backup of " + (confirmDialog.entry.date || "") + ", "
                  + (confirmDialog.entry.time || "") + " will replace everything in\n" + controller.saveFolder
                  + "\n\nYour current saves are first kept as a copy, listed here as Before restore."
                  + (confirmDialog.warning === "" ? "" : "\n\n" + confirmDialog.warning)
                  + (confirmDialog.unchecked === "" ? "" : "\n\n" + confirmDialog.unchecked + " Restore it anyway?")
        }
        onAccepted: controller.restore(index)
    }

    Dialog {
        id: deleteDialog
        // The control that opened the dialog has the keys again once it closes.
        property Item returnFocusTo: null
        onClosed: if (returnFocusTo) returnFocusTo.forceActiveFocus(Qt.PopupFocusReason)
        objectName: "deleteDialog"
        property int index: -1
        property string question
        anchors.centerIn: parent
        width: Math.min(screen.width - 80, 520)
        modal: true
        title: "Delete this backup?"
        standardButtons: Dialog.Cancel | Dialog.Ok
        Component.onCompleted: standardButton(Dialog.Ok).text = "Delete"
        // The safe answer has the focus: Enter right away keeps the backup.
        onOpened: standardButton(Dialog.Cancel).forceActiveFocus()
        Shortcut {
            sequences: ["Return", "Enter"]
            enabled: deleteDialog.opened
            onActivated: deleteDialog.standardButton(Dialog.Ok).activeFocus ? deleteDialog.accept() : deleteDialog.reject()
        }

        Label {
            objectName: "deleteDialogText"
            width: parent.width
            wrapMode: Text.Wrap
            color: "white"
            text: deleteDialog.question
        }
        onAccepted: controller.remove(index)
    }
}
