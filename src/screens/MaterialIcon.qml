import QtQuick

// A Material Design icon drawn from its ligature name.
Text {
    property string name
    property int size: 24

    text: name
    font.family: Theme.iconFont
    font.pixelSize: size
    // Controls may upper-case their text; a ligature name only matches in lower case.
    font.capitalization: Font.MixedCase
    color: "white"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
