import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A calm note on one line: why something cannot be done right now.
Rectangle {
    id: banner

    property string text

    implicitHeight: 44
    radius: 8
    color: "transparent"
    border.color: Theme.secondary

    RowLayout {
        anchors {
            fill: parent
            leftMargin: 14
            rightMargin: 14
        }
        spacing: 10
        MaterialIcon {
            name: "info"
            size: 20
            color: Theme.secondary
        }
        Label {
            Layout.fillWidth: true
            text: banner.text
            color: "white"
            elide: Text.ElideRight
        }
    }
}
