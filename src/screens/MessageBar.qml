import QtQuick
import QtQuick.Controls

// The transient message at the bottom of the window: 4 seconds, green or red.
Rectangle {
    id: bar
    objectName: "messageBarBody"

    property alias text: label.text
    property bool success: true

    function show(message, ok) {
        text = message;
        success = ok;
        visible = true;
        hideTimer.restart();
    }

    visible: false
    z: 100
    anchors {
        left: parent.left
        right: parent.right
        bottom: parent.bottom
        margins: 12
    }
    height: label.implicitHeight + 28
    radius: 8
    color: success ? Theme.success : Theme.failure

    Label {
        id: label
        objectName: "messageBarText"
        anchors {
            left: parent.left
            right: parent.right
            verticalCenter: parent.verticalCenter
            margins: 16
        }
        color: "white"
        wrapMode: Text.Wrap
    }

    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: bar.visible = false
    }
}
