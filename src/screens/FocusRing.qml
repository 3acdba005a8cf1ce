import QtQuick

// The keyboard focus mark of a control: a lime ring just outside it, shown only when the
// focus came from the keyboard, so that mouse users never see it.
Rectangle {
    objectName: "focusRing"
    // The control (a Qt Quick Controls item, with visualFocus) it marks.
    property var control: parent
    // The corner radius of the control it surrounds.
    property real controlRadius: 10

    anchors.fill: parent
    anchors.margins: -3
    radius: controlRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.focusRing
    visible: control ? control.visualFocus === true : false
    z: 10
}
