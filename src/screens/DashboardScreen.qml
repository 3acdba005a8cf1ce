import QtQuick
import QtQuick.Controls

Page {
    objectName: "dashboardScreen"
    background: Rectangle { color: Theme.pageBackground }
    header: ToolBar {
        Label { text: "Kestrane - Dashboard"; font.family: Theme.headingFont; font.pixelSize: 20; anchors.centerIn: parent }
    }
}
