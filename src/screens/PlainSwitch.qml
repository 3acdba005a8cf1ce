import QtQuick
import QtQuick.Controls

// A switch drawn the same on every Qt version, as the design has it: a round knob over a thin
// track. Material 3 (Qt 6.5 and later) would draw a wide track with the knob inside it.
Switch {
    id: control

    indicator: Item {
        implicitWidth: 38
        implicitHeight: 32
        x: control.leftPadding + (control.availableWidth - width) / 2
        y: control.topPadding + (control.availableHeight - height) / 2

        Rectangle {
            width: parent.width
            height: 14
            radius: height / 2
            y: (parent.height - height) / 2
            color: !control.enabled ? Qt.rgba(1, 1, 1, 0.12) : control.checked ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.5) : Qt.rgba(1, 1, 1, 0.3)
        }

        Rectangle {
            x: Math.max(0, Math.min(parent.width - width, control.visualPosition * parent.width - width / 2))
            y: (parent.height - height) / 2
            width: 20
            height: 20
            radius: width / 2
            color: !control.enabled ? "#424242" : control.checked ? Theme.primary : "#BDBDBD"
            border.width: 1
            border.color: Qt.rgba(0, 0, 0, 0.25)

            Behavior on x  {
                enabled: !control.pressed
                SmoothedAnimation {
                    duration: 300
                }
            }
        }
    }
}
