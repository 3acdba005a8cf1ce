import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// The dashboard of a configured Kestrane: game status, last backup, session count, and
// the launch, manual backup and settings actions.
Page {
    id: screen
    objectName: "dashboardScreen"

    DashboardController {
        id: dashboard
        objectName: "dashboardController"
    }

    background: Rectangle {
        color: Theme.pageBackground
    }
    header: TitleBar {
        title: "Kestrane - Dashboard"
        IconButton {
            objectName: "backupsButton"
            iconName: "history"
            toolTipText: "Backups"
            onClicked: ApplicationWindow.window.pages.push(Qt.resolvedUrl("BackupsScreen.qml"))
        }
        IconButton {
            objectName: "settingsButton"
            iconName: "settings"
            toolTipText: "Settings"
            onClicked: ApplicationWindow.window.pages.push(Qt.resolvedUrl("SetupScreen.qml"))
        }
    }

    // A short window (a scaled screen with a panel) tightens the gaps so that all of it fits.
    readonly property bool compact: availableHeight < 440

    // On a wide window the content keeps a readable width, centred.
    ColumnLayout {
        width: Math.min(parent.width - 56, 960)
        anchors {
            top: parent.top
            bottom: parent.bottom
            horizontalCenter: parent.horizontalCenter
            topMargin: screen.compact ? 12 : 28
            bottomMargin: screen.compact ? 6 : 16
        }
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            // As tall as the tallest card, and each card as tall as the row.
            Layout.fillHeight: false
            spacing: 16
            StatusCard {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                iconName: "sports_esports"
                label: "Game Status"
                value: dashboard.gameStatusText
                valueColor: dashboard.gameStatusText === "RUNNING" ? Theme.accent : Theme.primary
                valueObjectName: "gameStatusValue"
                note: dashboard.gameStatusNote
                noteObjectName: "gameStatusNote"
            }
            StatusCard {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                iconName: "access_time"
                label: "Last Backup"
                value: dashboard.lastBackupText
                valueObjectName: "lastBackupValue"
                detail: dashboard.lastBackupDetail
                detailObjectName: "lastBackupDetail"
                note: dashboard.lastFailureText
                noteObjectName: "lastBackupFailure"
            }
            StatusCard {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                iconName: "save_alt"
                label: "Session Backups"
                value: dashboard.sessionBackupsText
                valueObjectName: "sessionBackupsValue"
            }
        }

        // What went wrong and what to do, until the player dismisses it or a good copy follows.
        Rectangle {
            objectName: "problemPanel"
            Layout.fillWidth: true
            Layout.topMargin: 14
            visible: dashboard.problemText !== ""
            implicitHeight: problemRow.implicitHeight + 20
            radius: 10
            color: Qt.rgba(Theme.failure.r, Theme.failure.g, Theme.failure.b, 0.18)
            border.width: 1
            border.color: Theme.failure
            RowLayout {
                id: problemRow
                anchors {
                    left: parent.left
                    right: parent.right
                    verticalCenter: parent.verticalCenter
                    leftMargin: 14
                    rightMargin: 4
                }
                spacing: 10
                MaterialIcon {
                    Layout.alignment: Qt.AlignTop
                    Layout.topMargin: 8
                    name: "error_outline"
                    size: 20
                    color: "#FF8A80"
                }
                Label {
                    objectName: "problemText"
                    Layout.fillWidth: true
                    text: dashboard.problemText
                    color: "white"
                    font.pixelSize: 13
                    // Whole: the reason and the next step are the point of it.
                    wrapMode: Text.Wrap
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                IconButton {
                    objectName: "dismissProblemButton"
                    Layout.alignment: Qt.AlignTop
                    iconName: "close"
                    iconColor: Theme.muted
                    toolTipText: "Dismiss"
                    accessibleName: "Dismiss this problem"
                    onClicked: dashboard.dismissProblem()
                }
            }
        }

        // The buttons take the room they need: never over the cards above them.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: actions.implicitHeight + (screen.compact ? 8 : 24)

            ColumnLayout {
                id: actions
                anchors.centerIn: parent
                spacing: screen.compact ? 8 : 18

                ActionButton {
                    objectName: "mainButton"
                    // The first thing a keyboard user can press; Tab moves on from here.
                    focus: true
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 300
                    Layout.preferredHeight: 60
                    font.pixelSize: 20
                    text: dashboard.isGameRunning ? "GAME IS RUNNING" : "LAUNCH GAME"
                    iconName: dashboard.isGameRunning ? "sports_esports" : "play_arrow"
                    enabled: !dashboard.isGameRunning
                    fadeWhenDisabled: false
                    fillColor: dashboard.isGameRunning ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.15) : Theme.primary
                    labelColor: dashboard.isGameRunning ? Theme.accent : "white"
                    onClicked: dashboard.launchGame()
                }
                ActionButton {
                    objectName: "manualBackupButton"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 300
                    text: dashboard.isManualBackupRunning ? "Backing up..." : "Manual Backup"
                    iconName: "backup"
                    outlined: true
                    fillColor: Theme.secondary
                    labelColor: Theme.secondary
                    // One copy at a time: a second press would only copy the same files again.
                    enabled: !dashboard.isManualBackupRunning
                    onClicked: dashboard.takeManualBackup()
                }
                // How far the copy has come; it repaints only when the figures change (a
                // spinning indicator would keep a core busy in software rendering).
                ColumnLayout {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.preferredWidth: 300
                    spacing: 4
                    // Hidden by opacity: the space stays, so the buttons do not move.
                    opacity: dashboard.isManualBackupRunning ? 1 : 0
                    ProgressBar {
                        objectName: "manualBackupProgress"
                        Accessible.name: "Manual backup progress"
                        Layout.fillWidth: true
                        from: 0
                        to: 1
                        value: dashboard.manualProgress
                        indeterminate: false
                    }
                    // The figures, and a way to stop a long copy (nothing of it is kept).
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            objectName: "manualBackupProgressText"
                            Layout.fillWidth: true
                            text: dashboard.manualProgressText
                            font.pixelSize: 12
                            color: Theme.muted
                            elide: Text.ElideRight
                        }
                        IconButton {
                            objectName: "cancelManualBackupButton"
                            // Off the Tab chain and the screen reader's way while nothing runs.
                            visible: dashboard.isManualBackupRunning
                            implicitWidth: 32
                            implicitHeight: 32
                            iconName: "close"
                            iconColor: Theme.muted
                            toolTipText: "Cancel"
                            accessibleName: "Cancel the manual backup"
                            onClicked: dashboard.cancelManualBackup()
                        }
                    }
                }
            }
        }

        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Kestrane - Made by Orvel"
            font.pixelSize: 12
            color: Theme.dim
        }
    }

    // Only the backup drive is missing: the player may play anyway, knowing it.
    Connections {
        target: dashboard
        function onChanged() {
            if (dashboard.launchQuestion !== "" && !launchDialog.visible)
                launchDialog.open();
        }
    }
    Dialog {
        id: launchDialog
        objectName: "playWithoutBackupsDialog"
        anchors.centerIn: parent
        width: Math.min(screen.width - 80, 520)
        modal: true
        title: "Play without backups?"
        onRejected: dashboard.cancelLaunch()
        onOpened: launchCancelButton.forceActiveFocus()
        Label {
            objectName: "playWithoutBackupsText"
            width: parent.width
            wrapMode: Text.Wrap
            color: "white"
            text: dashboard.launchQuestion + "\n\nIf you play now, Kestrane makes no backups of this game."
        }
        footer: DialogButtonBox {
            Button {
                id: launchCancelButton
                objectName: "launchCancelButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "playWithoutBackupsButton"
                text: "Play without backups"
                onClicked: {
                    launchDialog.close();
                    dashboard.playWithoutBackups();
                }
            }
        }
    }
}
