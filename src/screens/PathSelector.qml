import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One path row of the setup view: icon, label with its dim suffix, the path field and "Browse".
Rectangle {
    id: row

    property string iconName
    property string label
    property string suffix
    property string text
    property string fieldObjectName
    property string browseObjectName
    // Why the typed path cannot serve; empty when it can.
    property string problem
    property string problemObjectName

    signal edited(string text)
    signal browse()

    implicitHeight: content.implicitHeight + 14
    radius: 10
    color: field.activeFocus ? Theme.cardHover : Theme.card
    border.width: 1
    border.color: field.activeFocus ? Theme.primary : Theme.border

    RowLayout {
        id: content
        anchors { fill: parent; leftMargin: 16; rightMargin: 6; topMargin: 7; bottomMargin: 7 }
        spacing: 14

        MaterialIcon { name: row.iconName; color: Theme.primary; Layout.alignment: Qt.AlignVCenter }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Row {
                spacing: 6
                Label { id: labelText; text: row.label; font.bold: true; font.pixelSize: 14; color: "white" }
                Label {
                    visible: row.suffix !== ""
                    text: row.suffix
                    font.pixelSize: 12
                    color: Theme.dim
                    anchors.baseline: labelText.baseline
                }
            }
            TextField {
                id: field
                objectName: row.fieldObjectName
                Layout.fillWidth: true
                text: row.text
                placeholderText: "Enter or pick path..."
                placeholderTextColor: Theme.dim
                font.pixelSize: 14
                color: "white"
                selectByMouse: true
                leftPadding: 0
                topPadding: 4
                bottomPadding: 2
                background: Item {}
                onTextEdited: row.edited(text)
            }
            Label {
                objectName: row.problemObjectName
                visible: row.problem !== ""
                text: row.problem
                color: Theme.error
                font.pixelSize: 12
            }
        }

        RoundButton {
            objectName: row.browseObjectName
            flat: true
            Layout.alignment: Qt.AlignVCenter
            contentItem: MaterialIcon { name: "folder"; color: Theme.muted }
            onClicked: row.browse()
            ToolTip.visible: hovered
            ToolTip.delay: 400
            ToolTip.text: "Browse"
        }
    }
}
