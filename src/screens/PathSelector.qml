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

    // The field that takes the keyboard focus first.
    property alias fieldFocus: field.focus

    signal edited(string text)
    signal browse
    // Enter in the field.
    signal submitted
    // The user has left the field (or pressed Enter).
    signal finished

    implicitHeight: content.implicitHeight + 14
    radius: 10
    color: field.activeFocus ? Theme.cardHover : Theme.card
    border.width: 1
    border.color: field.activeFocus ? Theme.primary : Theme.border

    RowLayout {
        id: content
        anchors {
            fill: parent
            leftMargin: 16
            rightMargin: 6
            topMargin: 7
            bottomMargin: 7
        }
        spacing: 14

        MaterialIcon {
            name: row.iconName
            color: Theme.primary
            Layout.alignment: Qt.AlignVCenter
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0
            Row {
                spacing: 6
                Label {
                    id: labelText
                    text: row.label
                    font.bold: true
                    font.pixelSize: 14
                    color: "white"
                }
                Label {
                    visible: row.suffix !== ""
                    text: row.suffix
                    font.pixelSize: 12
                    color: Theme.dim
                    anchors.baseline: labelText.baseline
                }
            }
            HintedTextField {
                id: field
                objectName: row.fieldObjectName
                Layout.fillWidth: true
                text: row.text
                hint: "Enter or pick path..."
                // A long path is shown shortened in the middle while the field is not edited,
                // and whole in a tooltip.
                readonly property bool shortened: !activeFocus && pathLabel.truncated
                color: shortened ? "transparent" : "white"
                HoverHandler {
                    id: fieldHover
                }
                ToolTip.visible: fieldHover.hovered && (shortened || contentWidth > width - leftPadding - rightPadding)
                ToolTip.text: text
                ToolTip.delay: 400
                Label {
                    id: pathLabel
                    objectName: "shortenedPath"
                    anchors {
                        fill: parent
                        leftMargin: field.leftPadding
                        rightMargin: field.rightPadding
                        topMargin: field.topPadding
                        bottomMargin: field.bottomPadding
                    }
                    visible: !field.activeFocus
                    opacity: field.shortened ? 1 : 0
                    text: field.text
                    font: field.font
                    color: "white"
                    elide: Text.ElideMiddle
                    verticalAlignment: Text.AlignVCenter
                }
                Accessible.name: row.label
                Accessible.description: row.problem !== "" ? row.problem : hint
                onTextEdited: row.edited(text)
                onAccepted: row.submitted()
                onEditingFinished: row.finished()
            }
            Label {
                objectName: row.problemObjectName
                visible: row.problem !== ""
                text: row.problem
                color: Theme.error
                font.pixelSize: 12
            }
        }

        IconButton {
            objectName: row.browseObjectName
            Layout.alignment: Qt.AlignVCenter
            iconName: "folder"
            iconColor: Theme.muted
            toolTipText: "Browse"
            accessibleName: "Browse for " + row.label
            onClicked: row.browse()
        }
    }
}
