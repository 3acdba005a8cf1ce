import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The title bar of a screen: an optional back control, the title and trailing actions.
ToolBar {
    id: bar

    property string title
    property bool showBack: false
    // False while the page must stay (a restore runs).
    property bool backEnabled: true
    default property alias actions: actionRow.data

    signal backClicked

    height: 56
    background: Rectangle {
        color: Theme.titleBar
        Rectangle {
            anchors {
                left: parent.left
                right: parent.right
                bottom: parent.bottom
            }
            height: 1
            color: Theme.border
        }
    }

    RowLayout {
        anchors {
            fill: parent
            leftMargin: bar.showBack ? 4 : 20
            rightMargin: 8
        }
        spacing: 4

        IconButton {
            objectName: "backButton"
            visible: bar.showBack
            enabled: bar.backEnabled
            iconName: "arrow_back"
            toolTipText: "Back"
            onClicked: bar.backClicked()
        }
        Label {
            Layout.fillWidth: true
            text: bar.title
            font.family: Theme.headingFont
            font.pixelSize: 20
            color: "white"
            elide: Text.ElideRight
        }
        Row {
            id: actionRow
            spacing: 4
        }
    }

    // The keys of a desktop's back control; a covered page is hidden and does not listen.
    Shortcut {
        sequences: ["Esc", "Alt+Left"]
        enabled: bar.showBack && bar.backEnabled && bar.visible
        onActivated: bar.backClicked()
    }
}
