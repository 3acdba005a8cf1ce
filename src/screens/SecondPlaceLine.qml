import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// The Backups page's word on the second place: how much waits to leave the PC, or what
// keeps it from leaving, with a way to try again; and, when this PC lists no copies of its
// own, the copies there.
ColumnLayout {
    id: line
    objectName: "secondPlaceLine"

    readonly property var places: SecondPlaceManager
    readonly property bool failing: places.problem !== ""
    // Set by the page.
    property bool noLocalCopies: false
    readonly property bool listsRemoteCopies: remotePanel.shows

    property string restoreBlockedReason
    // For the page's message bar: what a check of a copy there found.
    signal said(string message, bool ok)
    // A copy there's Restore, for the page to confirm.
    signal restoreAsked(var row)

    visible: places.isEnabled && (failing || places.waitingCount > 0 || remotePanel.shows)
    spacing: 8

    Connections {
        target: line.places
        function onCheckedThere(copy, problem) {
            line.said(problem !== "" ? problem : "The copy on " + line.places.target + " is as it was sent.", problem === "");
        }
    }

    RowLayout {
        Layout.fillWidth: true
        visible: line.failing || line.places.waitingCount > 0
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
            implicitHeight: 44
            Layout.preferredWidth: 130
            font.pixelSize: 13
            text: "Try Again"
            outlined: true
            fillColor: Theme.secondary
            onClicked: line.places.retryNow()
        }
    }

    RemoteCopiesPanel {
        id: remotePanel
        Layout.fillWidth: true
        wanted: line.noLocalCopies
        restoreBlockedReason: line.restoreBlockedReason
        onRestoreAsked: row => line.restoreAsked(row)
    }
}
