import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// What the backups take on their drive, each kind apart (a file copies share counted once),
// the room left, and what the keep policy removes next.
ColumnLayout {
    id: lines
    // The Backups page's controller.
    required property var source
    visible: source.spaceText !== ""
    spacing: 2

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        MaterialIcon {
            name: "storage"
            size: 18
            color: Theme.muted
        }
        Label {
            id: spaceLine
            objectName: "spaceLine"
            Layout.fillWidth: true
            // Until the walk that tells shared files apart has answered.
            visible: lines.source.budgetText === ""
            text: lines.source.spaceText
            color: Theme.muted
            font.pixelSize: 13
            elide: Text.ElideRight
            HoverHandler {
                id: spaceHover
            }
            ToolTip.visible: spaceHover.hovered && truncated
            ToolTip.text: text
        }
        Label {
            objectName: "budgetLine"
            Layout.fillWidth: true
            visible: text !== ""
            text: lines.source.budgetText
            color: Theme.muted
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
    Label {
        objectName: "keepNextLine"
        Layout.fillWidth: true
        Layout.leftMargin: 26
        visible: text !== ""
        text: lines.source.keepNextText
        color: Theme.muted
        font.pixelSize: 12
        wrapMode: Text.Wrap
    }
}
