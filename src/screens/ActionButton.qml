import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A raised or outlined button with a leading icon, drawn in one colour of the palette.
Button {
    id: button

    property string iconName
    property color fillColor: Theme.primary
    property color labelColor: "white"
    property bool outlined: false
    property bool busy: false
    // A disabled button that states a fact (the game runs) keeps its full colour.
    property bool fadeWhenDisabled: true
    readonly property bool faded: !enabled && !busy && fadeWhenDisabled
    // An outlined button has only its outline to show that it is off: label, icon and
    // outline all fade.
    readonly property real labelOpacity: !faded ? 1 : outlined ? 0.4 : 0.6

    implicitHeight: 52
    implicitWidth: Math.max(240, row.implicitWidth + 48)
    font.family: Theme.headingFont
    font.pixelSize: 17
    font.capitalization: Font.MixedCase
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.name: text
    // Qt 6.4 does not tell a screen reader that a control is disabled: its description does.
    Accessible.description: enabled ? "" : "Unavailable"

    Keys.onReturnPressed: event => {
        if (enabled)
            clicked();
    }
    Keys.onEnterPressed: event => {
        if (enabled)
            clicked();
    }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        RowLayout {
            id: row
            anchors.centerIn: parent
            spacing: 10
            BusyIndicator {
                visible: button.busy
                running: button.busy
                Layout.preferredWidth: 24
                Layout.preferredHeight: 24
            }
            MaterialIcon {
                visible: !button.busy && button.iconName !== ""
                name: button.iconName
                color: button.labelColor
                opacity: button.labelOpacity
            }
            Label {
                visible: button.text !== ""
                text: button.text
                font: button.font
                color: button.labelColor
                opacity: button.labelOpacity
            }
        }
    }

    background: Rectangle {
        radius: 10
        color: button.outlined ? (button.down ? Qt.rgba(button.fillColor.r, button.fillColor.g, button.fillColor.b, 0.22) : button.hovered ? Qt.rgba(button.fillColor.r, button.fillColor.g, button.fillColor.b, 0.12) : "transparent") : button.down ? Qt.darker(button.fillColor, 1.2) : button.hovered && button.enabled ? Qt.lighter(button.fillColor, 1.1) : button.fillColor
        border.width: button.outlined ? 2 : 0
        border.color: button.outlined && button.faded ? Qt.rgba(button.fillColor.r, button.fillColor.g, button.fillColor.b, 0.3) : button.fillColor

        FocusRing {
            control: button
        }
    }

    KeysBack {
    }
}
