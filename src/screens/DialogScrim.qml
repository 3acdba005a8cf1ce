import QtQuick

// What covers the window behind a dialog: a dark veil that keeps the dark theme dark
// (the style's own is a light grey that washes the page out).
Rectangle {
    color: Qt.rgba(0, 0, 0, 0.6)
}
