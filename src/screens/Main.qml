import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The application view: title, theme and home. Hidden until the window preparation shows it.
ApplicationWindow {
    id: window

    // Set from C++ once the models are registered; the view tree starts then.
    property bool rootActive: false

    title: "Kestrane"
    width: 800
    height: 600
    visible: false

    Material.theme: Material.Dark
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.pageBackground
    Material.foreground: "white"
    font.family: Theme.bodyFont

    background: Rectangle { color: Theme.pageBackground }

    StackView {
        id: pageStack
        objectName: "pageStack"
        anchors.fill: parent
        // The page on top, and within it its first control, has the keyboard focus.
        focus: true
    }

    MessageBar {
        id: messageBar
        objectName: "messageBar"
    }

    onRootActiveChanged: {
        if (rootActive && pageStack.depth === 0)
            pageStack.push(Qt.resolvedUrl("AppRoot.qml"), {}, StackView.Immediate)
    }

    // Shared pieces for the screens.
    function showMessage(text, success) { messageBar.show(text, success) }
    readonly property alias pages: pageStack
}
