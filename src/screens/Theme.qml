pragma Singleton
import QtQuick

// The palette and fonts of both screens.
QtObject {
    readonly property color primary: "#FE0288"
    readonly property color secondary: "#228C8F"
    readonly property color surface: "#1D1D1D"
    readonly property color background: "#121212"
    readonly property color error: "#CF6679"
    readonly property color pageBackground: "#1D1D1D"
    readonly property color accent: "#CAFF02"
    // Text on the primary colour (only "LAUNCH GAME" keeps white).
    readonly property color textOnPrimary: "black"
    readonly property color success: "#2E7D32"
    readonly property color failure: "#C62828"
    readonly property color muted: "#9E9E9E"
    readonly property color dim: "#757575"
    readonly property color card: "#252525"
    readonly property color cardHover: "#2B2B2B"
    readonly property color border: "#333333"
    readonly property color titleBar: "#181818"
    // The keyboard focus ring: the accent, visible on every colour of the palette.
    readonly property color focusRing: "#CAFF02"

    // Family names as the bundled fonts register them (DM Sans is the 9pt optical size).
    readonly property string bodyFont: "DM Sans 9pt"
    readonly property string headingFont: "Cal Sans"
    readonly property string iconFont: "Material Icons"
}
