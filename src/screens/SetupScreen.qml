import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// The setup view: the root's content while the configuration is incomplete, or a page
// pushed from the dashboard's settings button.
Page {
    id: screen
    objectName: "setupScreen"

    // A pushed page sits above the root in the page stack; the root's content is not in it.
    readonly property bool pushed: StackView.index > 0

    // Keeps the control that has the keys in view, as Tab walks down the form.
    function reveal(item) {
        let inForm = false;
        for (let p = item; p; p = p.parent) {
            if (p === form) {
                inForm = true;
                break;
            }
        }
        if (!inForm)
            return;
        const margin = 24;
        const top = item.mapToItem(flick.contentItem, 0, 0).y;
        if (top - margin < flick.contentY)
            flick.contentY = Math.max(0, top - margin);
        else if (top + item.height + margin > flick.contentY + flick.height)
            flick.contentY = Math.max(0, Math.min(flick.contentHeight - flick.height, top + item.height + margin - flick.height));
    }
    // Once the form is laid out: an item's place is known only then (while the page slides
    // in, or at a new size, every row is still at the top).
    function revealFocused() {
        const window = screen.ApplicationWindow.window;
        if (window && window.activeFocusItem)
            screen.reveal(window.activeFocusItem);
    }
    Connections {
        target: screen.ApplicationWindow.window
        function onActiveFocusItemChanged() {
            revealLater.restart();
        }
    }
    // A timer of the page's own, not a queued call: it goes with the page.
    Timer {
        id: revealLater
        interval: 0
        onTriggered: screen.revealFocused()
    }

    SetupScreenState {
        id: setup
        objectName: "setupState"
        onCloseRequested: screen.StackView.view.pop()
        onCreateFolderAsked: folder => {
            createFolderDialog.folder = folder;
            createFolderDialog.open();
        }
    }

    // A backup folder that does not exist yet is made only when the player says so.
    ConfirmDialog {
        id: createFolderDialog
        objectName: "createFolderDialog"
        textObjectName: "createFolderText"
        property string folder
        title: "Create the backup folder?"
        acceptText: "Create Folder"
        text: folder + " does not exist yet. Kestrane can create it now and keep the backups there."
        onAccepted: setup.createBackupFolderAndSave()
    }

    // Pushed on top: the page opens at its top, and its first control takes the keys.
    StackView.onActivated: {
        flick.contentY = 0;
        forceActiveFocus();
        revealLater.restart();
    }
    background: Rectangle {
        color: Theme.pageBackground
    }
    header: TitleBar {
        title: "Kestrane - Setup"
        showBack: screen.pushed
        onBackClicked: {
            setup.markClosed();
            screen.StackView.view.pop();
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: form.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            policy: flick.contentHeight > flick.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        ColumnLayout {
            id: form
            width: Math.min(600, flick.width - 48)
            x: (flick.width - width) / 2
            y: 20
            spacing: 10

            Label {
                objectName: "setupHeading"
                Layout.fillWidth: true
                text: "Welcome to Kestrane"
                font.family: Theme.headingFont
                font.pixelSize: 28
                color: "white"
                horizontalAlignment: Text.AlignHCenter
            }
            Label {
                objectName: "setupInstructions"
                Layout.fillWidth: true
                Layout.bottomMargin: 4
                text: "Please configure the paths to continue. These will be saved for future launches."
                font.pixelSize: 14
                color: Theme.muted
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }

            // The saved settings name a path that is gone: say so above the form.
            Rectangle {
                objectName: "missingPathBanner"
                Layout.fillWidth: true
                visible: setup.missingPathsText !== ""
                implicitHeight: bannerColumn.implicitHeight + 24
                radius: 10
                color: Theme.failure
                ColumnLayout {
                    id: bannerColumn
                    anchors {
                        left: parent.left
                        right: parent.right
                        verticalCenter: parent.verticalCenter
                        margins: 14
                    }
                    spacing: 10
                    Label {
                        id: bannerText
                        objectName: "missingPathText"
                        Layout.fillWidth: true
                        text: setup.missingPathsText
                        color: "white"
                        wrapMode: Text.Wrap
                    }
                    // A save folder that is gone is when a backup is needed most.
                    ActionButton {
                        objectName: "openBackupsButton"
                        visible: setup.canOpenBackups
                        Layout.alignment: Qt.AlignLeft
                        implicitHeight: 40
                        font.pixelSize: 15
                        text: "Open Backups"
                        iconName: "history"
                        fillColor: "white"
                        labelColor: Theme.failure
                        Accessible.name: "Open Backups to restore a backup"
                        onClicked: ApplicationWindow.window.pages.push(Qt.resolvedUrl("BackupsScreen.qml"))
                    }
                }
            }

            PathSelector {
                Layout.fillWidth: true
                iconName: "sports_esports"
                label: "Game Executable"
                suffix: "(or Shortcut)"
                fieldObjectName: "exeField"
                fieldFocus: true
                browseObjectName: "exeBrowse"
                text: setup.exePath
                problem: setup.exeProblem
                problemObjectName: "exeProblem"
                onEdited: text => setup.exePath = text
                onBrowse: setup.pickExe()
                onSubmitted: setup.save()
                onFinished: setup.tidyPaths()
            }
            PathSelector {
                Layout.fillWidth: true
                iconName: "folder_open"
                label: "Save Directory"
                suffix: "(GameSave Folder)"
                fieldObjectName: "saveDirField"
                browseObjectName: "saveDirBrowse"
                text: setup.saveDirectory
                problem: setup.saveDirectoryProblem
                problemObjectName: "saveDirProblem"
                onEdited: text => setup.saveDirectory = text
                onBrowse: setup.pickSaveDir()
                onSubmitted: setup.save()
                onFinished: setup.tidyPaths()
            }
            PathSelector {
                Layout.fillWidth: true
                iconName: "save_alt"
                label: "Backup Target Directory"
                fieldObjectName: "backupDirField"
                browseObjectName: "backupDirBrowse"
                text: setup.backupDirectory
                problem: setup.backupDirectoryProblem
                problemObjectName: "backupDirProblem"
                onEdited: text => setup.backupDirectory = text
                onBrowse: setup.pickBackupDir()
                onSubmitted: setup.save()
                onFinished: setup.tidyPaths()
            }

            Rectangle {
                objectName: "warningBox"
                Layout.fillWidth: true
                implicitHeight: warningRow.implicitHeight + 24
                radius: 10
                color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.08)
                border.width: 1
                border.color: Theme.primary
                RowLayout {
                    id: warningRow
                    anchors {
                        fill: parent
                        margins: 12
                        leftMargin: 16
                    }
                    spacing: 14
                    MaterialIcon {
                        name: "warning_amber"
                        color: Theme.primary
                    }
                    Label {
                        Layout.fillWidth: true
                        text: "Warning: Forza Horizon 6 saves can be quite large. Ensure you have a good amount of storage on your selected backup directory."
                        font.pixelSize: 13
                        color: "#E0E0E0"
                        wrapMode: Text.Wrap
                    }
                }
            }

            // Side by side, so that the whole form fits the 800 x 600 window without scrolling.
            RowLayout {
                Layout.fillWidth: true
                spacing: 12

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    implicitHeight: intervalColumn.implicitHeight + 20
                    radius: 10
                    color: intervalField.activeFocus ? Theme.cardHover : Theme.card
                    border.width: 1
                    border.color: intervalField.activeFocus ? Theme.primary : Theme.border
                    RowLayout {
                        anchors {
                            fill: parent
                            leftMargin: 16
                            rightMargin: 16
                            topMargin: 10
                            bottomMargin: 10
                        }
                        spacing: 14
                        MaterialIcon {
                            name: "timer"
                            color: Theme.primary
                        }
                        ColumnLayout {
                            id: intervalColumn
                            Layout.fillWidth: true
                            spacing: 0
                            Label {
                                text: "Auto-Backup Interval (Minutes)"
                                font.bold: true
                                font.pixelSize: 14
                                color: "white"
                            }
                            HintedTextField {
                                id: intervalField
                                objectName: "intervalField"
                                Layout.fillWidth: true
                                text: setup.intervalText
                                hint: "e.g. 5"
                                inputMethodHints: Qt.ImhDigitsOnly
                                color: "white"
                                Accessible.name: "Auto-Backup Interval (Minutes)"
                                Accessible.description: setup.intervalProblem
                                onTextEdited: setup.intervalText = text
                                onAccepted: setup.save()
                            }
                            // Why "Save & Continue" stays disabled, under the box.
                            Label {
                                objectName: "intervalProblem"
                                Layout.fillWidth: true
                                visible: setup.intervalProblem !== ""
                                text: setup.intervalProblem
                                color: Theme.error
                                font.pixelSize: 12
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }

                Rectangle {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.fillHeight: true
                    implicitHeight: switchRow.implicitHeight + 20
                    radius: 10
                    color: Theme.card
                    border.width: 1
                    border.color: Theme.border
                    RowLayout {
                        id: switchRow
                        anchors {
                            fill: parent
                            leftMargin: 16
                            rightMargin: 8
                            topMargin: 10
                            bottomMargin: 10
                        }
                        spacing: 8
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                text: "Backup on Game Launch"
                                font.bold: true
                                font.pixelSize: 14
                                color: "white"
                            }
                            Label {
                                Layout.fillWidth: true
                                text: "Creates a backup immediately when you launch the game."
                                font.pixelSize: 12
                                color: Theme.muted
                                wrapMode: Text.Wrap
                            }
                        }
                        PlainSwitch {
                            id: launchSwitch
                            objectName: "launchSwitch"
                            focusPolicy: Qt.StrongFocus
                            Accessible.name: "Backup on Game Launch"
                            Accessible.description: "Creates a backup immediately when you launch the game."
                            Keys.onReturnPressed: {
                                toggle();
                                toggled();
                            }
                            Keys.onEnterPressed: {
                                toggle();
                                toggled();
                            }
                            FocusRing {
                                controlRadius: height / 2
                            }
                            checked: setup.backupOnLaunch
                            onToggled: setup.backupOnLaunch = checked
                        }
                    }
                }
            }

            // Only once the settings are saved: what is kept follows from where backups go.
            KeepChoice {
                Layout.fillWidth: true
                visible: screen.pushed
            }

            ActionButton {
                objectName: "saveButton"
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: "Save & Continue"
                enabled: setup.canSave
                // Faded primary with a faded label while the form is incomplete.
                fillColor: enabled ? Theme.primary : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.35)
                labelColor: Theme.textOnPrimary
                onClicked: setup.save()
            }

            // A part of its own with its own save, once the paths are saved: from the
            // dashboard's settings.
            SecondPlaceSection {
                Layout.fillWidth: true
                Layout.topMargin: 14
                visible: screen.pushed
                onSaved: (message, ok) => ApplicationWindow.window.showMessage(message, ok)
            }
        }
    }
}
