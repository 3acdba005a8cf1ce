import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One status card of the dashboard: icon and label, small and muted, above the value.
Rectangle {
    id: card

    property string iconName
    property string label
    property string value
    property color valueColor: "white"
    property string valueObjectName
    // A small muted line under the value (how long ago); hidden when empty.
    property string detail
    property string detailObjectName
    // A small red line under the value (a failure since the value); hidden when empty.
    property string note
    property string noteObjectName

    implicitHeight: column.implicitHeight + 40
    radius: 14
    color: Theme.card
    border.width: 1
    border.color: Theme.border

    ColumnLayout {
        id: column
        // From the top: the values of cards side by side stay on one line whatever lies below.
        anchors {
            left: parent.left
            right: parent.right
            top: parent.top
            margins: 20
        }
        spacing: 10
        RowLayout {
            spacing: 8
            MaterialIcon {
                name: card.iconName
                size: 18
                color: Theme.muted
            }
            Label {
                Layout.fillWidth: true
                text: card.label
                font.pixelSize: 13
                color: Theme.muted
                elide: Text.ElideRight
            }
        }
        Label {
            objectName: card.valueObjectName
            Layout.fillWidth: true
            text: card.value
            font.family: Theme.headingFont
            font.pixelSize: 30
            // A long value ("Yesterday 23:59" in a narrow window) gets smaller before it is cut.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 16
            color: card.valueColor
            elide: Text.ElideRight
            // A value cut short shows whole on hover.
            HoverHandler {
                id: valueHover
            }
            ToolTip.visible: valueHover.hovered && truncated
            ToolTip.text: text
        }
        Label {
            objectName: card.detailObjectName
            Layout.fillWidth: true
            Layout.topMargin: -6
            visible: card.detail !== ""
            text: card.detail
            font.pixelSize: 12
            color: Theme.muted
            elide: Text.ElideRight
            HoverHandler {
                id: detailHover
            }
            ToolTip.visible: detailHover.hovered && truncated
            ToolTip.text: text
        }
        Label {
            objectName: card.noteObjectName
            Layout.fillWidth: true
            visible: card.note !== ""
            text: card.note
            font.pixelSize: 12
            color: Theme.failure
            elide: Text.ElideRight
        }
    }
}
