import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// Every backup under the backup folder, newest first; open one or restore it.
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
    }

    // The attached window is the page's; the controller is no item and has none.
    function showMessage(message, success) {
        if (ApplicationWindow.window)
            ApplicationWindow.window.showMessage(message, success)
    }
    Component.onCompleted: controller.refresh()

    function kindColor(kind) {
        switch (kind) {
        case "Launch": return Theme.primary
        case "Manual": return Theme.secondary
        case "Mirror": return Theme.accent
        default: return Theme.muted
        }
    }

    background: Rectangle { color: Theme.pageBackground }
    header: TitleBar {
        title: "Kestrane - Backups"
        showBack: true
        onBackClicked: if (!controller.isRestoring) ApplicationWindow.window.pages.pop()
        ToolButton {
            objectName: "refreshButton"
            enabled: !controller.isScanning && !controller.isRestoring
            contentItem: MaterialIcon { name: "refresh"; opacity: parent.enabled ? 1 : 0.4 }
            onClicked: controller.refresh()
            ToolTip.visible: hovered
            ToolTip.delay: 400
            ToolTip.text: "Refresh"
        }
    }

    ColumnLayout {
        anchors { fill: parent; leftMargin: 28; rightMargin: 28; topMargin: 20; bottomMargin: 16 }
        spacing: 12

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

        ListView {
            id: listView
            objectName: "backupList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 10
            model: controller.backups
            ScrollBar.vertical: ScrollBar {}

            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                objectName: "backupRow" + index
                width: ListView.view.width
                implicitHeight: 72
                radius: 12
                color: Theme.card
                border.color: Theme.border

                // Anchored rather than laid out, so that every row puts its parts in the same columns.
                Rectangle {
                    id: chip
                    anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
                    width: 112
                    height: 28
                    radius: 14
                    color: "transparent"
                    border.width: 1.5
                    border.color: screen.kindColor(row.modelData.kind)
                    Label {
                        anchors.centerIn: parent
                        text: row.modelData.kind
                        color: screen.kindColor(row.modelData.kind)
                        font.pixelSize: 13
                        font.weight: Font.Medium
                    }
                }
                Column {
                    anchors { left: chip.right; leftMargin: 20; right: openButton.left; rightMargin: 12; verticalCenter: parent.verticalCenter }
                    spacing: 2
                    Label {
                        text: row.modelData.date + "  " + row.modelData.time
                        font.family: Theme.headingFont
                        font.pixelSize: 18
                        color: "white"
                    }
                    Label {
                        text: row.modelData.files + (row.modelData.files === 1 ? " file" : " files") + " \u00B7 " + row.modelData.size
                        color: Theme.muted
                        font.pixelSize: 13
                    }
                }
                ToolButton {
                    id: openButton
                    objectName: "openFolderButton"
                    anchors { right: restoreButton.left; rightMargin: 6; verticalCenter: parent.verticalCenter }
                    contentItem: MaterialIcon { name: "folder_open"; color: Theme.muted }
                    onClicked: controller.openFolder(row.modelData.path)
                    ToolTip.visible: hovered
                    ToolTip.delay: 400
                    ToolTip.text: "Open folder"
                }
                ActionButton {
                    id: restoreButton
                    objectName: "restoreButton"
                    anchors { right: parent.right; rightMargin: 14; verticalCenter: parent.verticalCenter }
                    width: 132
                    height: 40
                    font.pixelSize: 15
                    text: "Restore"
                    iconName: "settings_backup_restore"
                    outlined: true
                    fillColor: Theme.secondary
                    labelColor: Theme.secondary
                    enabled: controller.restoreBlockedReason === ""
                    onClicked: {
                        confirmDialog.index = row.index
                        confirmDialog.entry = row.modelData
                        confirmDialog.open()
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
        ColumnLayout {
            anchors.centerIn: parent
            spacing: 12
            BusyIndicator { Layout.alignment: Qt.AlignHCenter; running: parent.visible }
            Label { text: "Restoring\u2026"; color: "white"; font.pixelSize: 16 }
        }
    }

    Dialog {
        id: confirmDialog
        objectName: "restoreDialog"
        property int index: -1
        property var entry: ({})
        anchors.centerIn: parent
        width: Math.min(screen.width - 80, 520)
        modal: true
        title: "Restore this backup?"
        standardButtons: Dialog.Cancel | Dialog.Ok
        Component.onCompleted: standardButton(Dialog.Ok).text = "Restore"

        Label {
            objectName: "restoreDialogText"
            width: parent.width
            wrapMode: Text.Wrap
            color: "white"
            text: "The " + (confirmDialog.entry.kind || "") + " backup of " + (confirmDialog.entry.date || "") + ", "
                  + (confirmDialog.entry.time || "") + " will replace everything in\n" + controller.saveFolder
                  + "\n\nYour current saves are first kept under before-restore."
        }
        onAccepted: controller.restore(index)
    }
}
