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
    background: Item {
    }

    // The style's own cursor blinks for as long as the field has the keys, also in a window
    // that is not active.
    cursorDelegate: Rectangle {
        id: cursor
        objectName: "textCursor"
        // The field: a delegate is a component of its own and sees no ids outside it.
        readonly property var field: parent
        readonly property bool windowActive: Window.active
        readonly property bool blinking: blink.running
        width: 2
        color: Theme.primary
        visible: cursor.field.activeFocus && !cursor.field.readOnly && windowActive && cursor.field.selectionStart === cursor.field.selectionEnd
        function wake() {
            opacity = 1;
            awake.restart();
        }
        onWindowActiveChanged: wake()
        Connections {
            target: cursor.field
            function onCursorPositionChanged() {
                cursor.wake();
            }
            function onActiveFocusChanged() {
                cursor.wake();
            }
        }
        Timer {
            id: awake
            interval: cursor.field.blinkFor
        }
        Timer {
            id: blink
            // Half the flash time of Qt's default, as the style's own cursor blinks.
            interval: 500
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
