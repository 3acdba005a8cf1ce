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
    readonly property color success: "#2E7D32"
    readonly property color failure: "#C62828"
    readonly property color muted: "#9E9E9E"
    readonly property color card: "#262626"
    readonly property color border: "#333333"

    // Family names as registered from the bundled fonts (set by the application).
    property string bodyFont: "DM Sans"
    property string headingFont: "Cal Sans"
    property string iconFont: "Material Icons"
}
