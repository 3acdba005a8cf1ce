import QtQuick
import QtQuick.Controls

// A borderless text field whose hint stays inside it, where the text goes, while it is empty.
// The style's own placeholder is left unused: Material 3 (Qt 6.5 and later) floats it above
// the field, over the label, and places it for a background this field does not have.
TextField {
    id: field

    property string hint
    // How long the text cursor blinks after the last key, click or focus change: then it
    // stays lit, as in desktop toolkits, so that a form left open costs no repaints.
    property int blinkFor: 10000

    font.pixelSize: 14
    selectByMouse: true
    leftPadding: 0
    topPadding: 4
    bottomPadding: 2
    background: Item {}

    // The style's own cursor blinks for as long as the field has the keys, also in a window
    // that is not active.
    cursorDelegate: Rectangle {
        id: cursor
        objectName: "textCursor"
        readonly property bool windowActive: Window.active
        readonly property bool blinking: blink.running
        width: 2
        color: Theme.primary
        visible: field.activeFocus && !field.readOnly && windowActive && field.selectionStart === field.selectionEnd
        function wake() {
            opacity = 1
            awake.restart()
        }
        onWindowActiveChanged: wake()
        Connections {
            target: field
            function onCursorPositionChanged() { cursor.wake() }
            function onActiveFocusChanged() { cursor.wake() }
        }
        Timer { id: awake; interval: field.blinkFor }
        Timer {
            id: blink
            interval: Math.max(100, Qt.styleHints.cursorFlashTime / 2)
            repeat: true
            running: awake.running && cursor.visible
            onTriggered: cursor.opacity = cursor.opacity > 0 ? 0 : 1
            onRunningChanged: cursor.opacity = 1
        }
        Component.onCompleted: wake()
    }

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
