import QtQuick
import QtQuick.Controls

Page {
    objectName: "setupScreen"
    background: Rectangle { color: Theme.pageBackground }
    header: ToolBar {
        Label { text: "Kestrane - Setup"; font.family: Theme.headingFont; font.pixelSize: 20; anchors.centerIn: parent }
    }
}
