import QtQuick
import QtQuick.Controls

// The answers of a dialog. Material marks a focused flat button too faintly to see on the
// dark theme: the answer that has the keys shows the house ring.
DialogButtonBox {
    delegate: DialogAnswer {
    }
}
