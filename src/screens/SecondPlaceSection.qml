import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// The Settings view's "Second place": every launch and manual backup also leaves the PC
// through the player's rclone. Kestrane asks for no password: rclone keeps the login.
Rectangle {
    id: section
    objectName: "secondPlaceSection"

    // Said in the page's message bar after a save.
    signal saved(string message, bool ok)

    implicitHeight: column.implicitHeight + 24
    radius: 10
    color: Theme.card
    border.width: 1
    border.color: Theme.border

    SecondPlaceState {
        id: place
        objectName: "secondPlaceState"
        onSaved: (message, ok) => section.saved(message, ok)
    }

    ColumnLayout {
        id: column
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
            margins: 12
            leftMargin: 16
        }
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            MaterialIcon {
                name: "cloud_upload"
                color: Theme.primary
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    text: "Second place"
                    font.bold: true
                    font.pixelSize: 14
                    color: "white"
                }
                Label {
                    Layout.fillWidth: true
                    text: "Also keep every launch and manual backup off this PC, in a place your rclone knows (OneDrive, a NAS, …). Each is checked where it lands."
                    font.pixelSize: 12
                    color: Theme.muted
                    wrapMode: Text.Wrap
                }
            }
            PlainSwitch {
                objectName: "secondPlaceSwitch"
                focusPolicy: Qt.StrongFocus
                Accessible.name: "Second place"
                Accessible.description: "Also keep every launch and manual backup off this PC."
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
                checked: place.enabled
                onToggled: place.enabled = checked
            }
        }

        RowLayout {
            Layout.fillWidth: true
            visible: place.enabled
            spacing: 10
            ComboBox {
                id: remoteBox
                objectName: "secondPlaceRemote"
                Layout.preferredWidth: 190
                model: place.remotes
                currentIndex: place.remotes.indexOf(place.remote)
                displayText: place.remote !== "" ? place.remote : "No rclone remotes"
                enabled: place.remotes.length > 0
                Accessible.name: "rclone remote"
                // The arrow from the icon font: Material's image of it stays in the scene
                // graph's texture cache after the window is gone.
                indicator: MaterialIcon {
                    x: remoteBox.mirrored ? remoteBox.leftPadding : remoteBox.width - width - remoteBox.rightPadding
                    y: (remoteBox.height - height) / 2
                    name: "arrow_drop_down"
                    size: 22
                    color: remoteBox.enabled ? "white" : Theme.muted
                }
                onActivated: index => place.remote = place.remotes[index]
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 40
                radius: 8
                color: folderField.activeFocus ? Theme.cardHover : Theme.background
                border.width: 1
                border.color: folderField.activeFocus ? Theme.primary : Theme.border
                HintedTextField {
                    id: folderField
                    objectName: "secondPlaceFolder"
                    anchors {
                        left: parent.left
                        right: parent.right
                        verticalCenter: parent.verticalCenter
                        leftMargin: 10
                        rightMargin: 10
                    }
                    text: place.folder
                    hint: "Folder there, e.g. Kestrane"
                    color: "white"
                    Accessible.name: "Folder in the remote"
                    onTextEdited: place.folder = text
                    onAccepted: place.save()
                }
            }
            IconButton {
                objectName: "secondPlaceRefresh"
                iconName: "refresh"
                toolTipText: "Look for rclone's remotes again"
                onClicked: place.refreshRemotes()
            }
        }

        Label {
            objectName: "secondPlaceCheckText"
            Layout.fillWidth: true
            visible: place.enabled && place.checkText !== ""
            text: place.checkText
            color: place.checkOk ? Theme.accent : Theme.error
            font.pixelSize: 12
            wrapMode: Text.Wrap
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            ActionButton {
                objectName: "secondPlaceCheck"
                visible: place.enabled
                implicitHeight: 48
                Layout.preferredWidth: 150
                font.pixelSize: 14
                text: "Check"
                outlined: true
                fillColor: Theme.secondary
                enabled: !place.busy && place.remote !== ""
                busy: place.busy
                Accessible.name: "Check the second place"
                onClicked: place.check()
            }
            Item {
                Layout.fillWidth: true
            }
            ActionButton {
                objectName: "secondPlaceSave"
                implicitHeight: 48
                Layout.preferredWidth: 210
                font.pixelSize: 14
                text: "Save Second Place"
                enabled: place.canSave
                fillColor: enabled ? Theme.primary : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.35)
                labelColor: Theme.textOnPrimary
                onClicked: place.save()
            }
        }
    }
}
