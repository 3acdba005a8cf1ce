import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// The "Keep" choice of the Settings view: which launch copies, and only when the player asks,
// which manual copies Kestrane keeps. Each choice is saved when made.
Rectangle {
    id: keep
    objectName: "keepChoice"

    implicitHeight: keepColumn.implicitHeight + 20
    radius: 10
    color: Theme.card
    border.width: 1
    border.color: launchBox.activeFocus || manualBox.activeFocus ? Theme.primary : Theme.border

    KeepChoiceState {
        id: state
        objectName: "keepState"
    }

    component ChoiceRow: RowLayout {
        id: row
        property alias label: rowLabel.text
        property alias box: rowBox
        Layout.fillWidth: true
        spacing: 12
        Label {
            id: rowLabel
            Layout.preferredWidth: 130
            color: "white"
            font.pixelSize: 13
        }
        ComboBox {
            id: rowBox
            Layout.fillWidth: true
            focusPolicy: Qt.StrongFocus
            enabled: !state.isSaving
            font.pixelSize: 13
            Accessible.name: "Keep " + rowLabel.text.toLowerCase() + ": " + displayText
            // The arrow from the icon font: Material's image of it stays in the scene
            // graph's texture cache after the window is gone.
            indicator: MaterialIcon {
                x: rowBox.mirrored ? rowBox.leftPadding : rowBox.width - width - rowBox.rightPadding
                y: (rowBox.height - height) / 2
                name: "arrow_drop_down"
                size: 22
                color: rowBox.enabled ? "white" : Theme.muted
            }
            FocusRing {
                controlRadius: 4
            }
        }
    }

    ColumnLayout {
        id: keepColumn
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
            leftMargin: 16
            rightMargin: 16
            topMargin: 10
        }
        spacing: 6
        RowLayout {
            spacing: 14
            MaterialIcon {
                name: "inventory_2"
                color: Theme.primary
            }
            Label {
                text: "Keep"
                font.bold: true
                font.pixelSize: 14
                color: "white"
            }
        }
        ChoiceRow {
            id: launchRow
            label: "Launch copies"
            box.objectName: "keepLaunchBox"
            box.model: state.launchChoices
            box.currentIndex: state.launchIndex
            box.onActivated: index => state.chooseLaunch(index)
        }
        ChoiceRow {
            id: manualRow
            label: "Manual copies"
            box.objectName: "keepManualBox"
            box.model: state.manualChoices
            box.currentIndex: state.manualIndex
            box.onActivated: index => state.chooseManual(index)
        }
        Label {
            objectName: "keepSummary"
            Layout.fillWidth: true
            text: state.summary
            font.pixelSize: 12
            color: Theme.muted
            wrapMode: Text.Wrap
        }
    }

    readonly property alias launchBox: launchRow.box
    readonly property alias manualBox: manualRow.box
}
