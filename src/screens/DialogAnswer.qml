import QtQuick
import QtQuick.Controls

// One answer of a dialog: a flat button with the focus ring of the other controls.
Button {
    flat: true
    FocusRing {
        controlRadius: 4
    }
}
