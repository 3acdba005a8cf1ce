import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// What failed and what to do, in red, until the player dismisses it.
Rectangle {
    id: panel

    property string text
    property string textObjectName
    property string dismissObjectName

    signal dismissed

    visible: text !== ""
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
            objectName: panel.textObjectName
            Layout.fillWidth: true
            text: panel.text
            color: "white"
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        IconButton {
            objectName: panel.dismissObjectName
            Layout.alignment: Qt.AlignTop
            iconName: "close"
            iconColor: Theme.muted
            toolTipText: "Dismiss"
            accessibleName: "Dismiss this problem"
            onClicked: panel.dismissed()
        }
    }
}
