import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kestrane.Models

// The copies in the second place, when this PC has none of its own to show (its backup
// drive is gone or empty, or this is another PC): each restores in one step, downloaded and
// checked first.
ColumnLayout {
    id: panel
    objectName: "remoteCopiesPanel"

    // Set by the page: it lists no copies of this PC.
    property bool wanted: false
    // Why no restore can start now; empty when one can.
    property string restoreBlockedReason
    readonly property bool hasCopies: remote.copies.length > 0
    // The row's Restore, for the page to confirm: { kind, name, kindText, date, time, … }.
    signal restoreAsked(var row)

    // Its own condition: `visible` also follows the parent's.
    readonly property bool shows: wanted && SecondPlaceManager.isEnabled && (hasCopies || remote.problem !== "")
    visible: shows
    spacing: 8

    RemoteCopiesState {
        id: remote
        objectName: "remoteCopiesState"
    }
    onWantedChanged: {
        if (wanted)
            remote.refresh();
    }
    Component.onCompleted: {
        if (wanted)
            remote.refresh();
    }

    Label {
        Layout.fillWidth: true
        text: remote.problem !== "" ? remote.problem : "On " + SecondPlaceManager.target
        color: remote.problem !== "" ? Theme.error : "white"
        font.bold: remote.problem === ""
        font.pixelSize: 14
        wrapMode: Text.Wrap
    }

    Repeater {
        model: remote.copies
        delegate: Rectangle {
            id: copyRow
            required property var modelData
            required property int index
            objectName: "remoteCopy" + index
            Layout.fillWidth: true
            implicitHeight: 56
            radius: 10
            color: Theme.card
            border.width: 1
            border.color: Theme.border
            RowLayout {
                anchors {
                    fill: parent
                    leftMargin: 16
                    rightMargin: 10
                }
                spacing: 12
                MaterialIcon {
                    name: "cloud_done"
                    color: Theme.secondary
                }
                Label {
                    Layout.fillWidth: true
                    text: copyRow.modelData.kindText + "  ·  " + (copyRow.modelData.fromText !== "" ? copyRow.modelData.fromText : copyRow.modelData.date + "  " + copyRow.modelData.time)
                    color: "white"
                    font.pixelSize: 14
                    elide: Text.ElideRight
                }
                ActionButton {
                    objectName: "remoteRestoreButton" + copyRow.index
                    implicitHeight: 44
                    Layout.preferredWidth: 130
                    font.pixelSize: 13
                    text: "Restore"
                    outlined: true
                    fillColor: Theme.secondary
                    enabled: panel.restoreBlockedReason === ""
                    Accessible.name: "Restore the " + copyRow.modelData.spokenName + " from " + SecondPlaceManager.target
                    onClicked: panel.restoreAsked(copyRow.modelData)
                }
            }
        }
    }
}
