import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// The Backups page's word on the second place: how much waits to leave the PC, or what
// keeps it from leaving, with a way to try again.
RowLayout {
    id: line
    objectName: "secondPlaceLine"

    readonly property var places: SecondPlaceManager
    readonly property bool failing: places.problem !== ""

    visible: places.isEnabled && (failing || places.waitingCount > 0)
    spacing: 8

    MaterialIcon {
        name: line.failing ? "cloud_off" : "cloud_upload"
        size: 18
        color: line.failing ? Theme.error : Theme.muted
    }
    Label {
        objectName: "secondPlaceStatus"
        Layout.fillWidth: true
        text: line.failing ? line.places.problem : line.places.waitingCount === 1 ? "1 backup waiting to go to " + line.places.target : line.places.waitingCount + " backups waiting to go to " + line.places.target
        color: line.failing ? Theme.error : Theme.muted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
    ActionButton {
        objectName: "secondPlaceRetry"
        visible: line.failing && !line.places.isUploading
        implicitHeight: 32
        font.pixelSize: 13
        text: "Try Again"
        outlined: true
        fillColor: Theme.secondary
        onClicked: line.places.retryNow()
    }
}
