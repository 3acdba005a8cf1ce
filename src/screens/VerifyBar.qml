import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// At the bottom of the Backups page while backups are read: how far, and a way to stop.
Rectangle {
    id: bar
    objectName: "verifyBar"

    property real progress
    property string progressText

    signal stopClicked

    anchors {
        left: parent.left
        right: parent.right
        bottom: parent.bottom
    }
    height: visible ? 64 : 0
    color: Theme.card
    RowLayout {
        anchors {
            fill: parent
            leftMargin: 24
            rightMargin: 24
        }
        spacing: 16
        Label {
            text: "Verifying…"
            color: "white"
        }
        ColumnLayout {
            Layout.fillWidth: true
            ProgressBar {
                objectName: "verifyProgress"
                Layout.fillWidth: true
                from: 0
                to: 1
                value: bar.progress
            }
            Label {
                text: bar.progressText
                color: Theme.muted
                font.pixelSize: 12
            }
        }
        Button {
            objectName: "verifyStopButton"
            text: "Stop"
            onClicked: bar.stopClicked()
        }
    }
}
