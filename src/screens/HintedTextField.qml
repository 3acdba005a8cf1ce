import QtQuick
import QtQuick.Controls

// A borderless text field whose hint stays inside it, where the text goes, while it is empty.
// The style's own placeholder is left unused: Material 3 (Qt 6.5 and later) floats it above
// the field, over the label, and places it for a background this field does not have.
TextField {
    id: field

    property string hint

    font.pixelSize: 14
    selectByMouse: true
    leftPadding: 0
    topPadding: 4
    bottomPadding: 2
    background: Item {}

    Label {
        objectName: "hint"
        anchors {
            fill: parent
            leftMargin: field.leftPadding
            rightMargin: field.rightPadding
            topMargin: field.topPadding
            bottomMargin: field.bottomPadding
        }
        visible: field.length === 0 && field.preeditText === ""
        text: field.hint
        font: field.font
        color: Theme.dim
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }
}
