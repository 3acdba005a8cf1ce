import QtQuick
import QtQuick.Controls
import Kestrane.Models

// Chooses the content: a spinner while loading, then the setup view or the dashboard.
// A focus scope, so that the content's first control has the keyboard focus.
FocusScope {
    id: root
    objectName: "appRoot"

    // Back on top after a pushed page: the keys return to the screen underneath.
    StackView.onActivated: contentLoader.forceActiveFocus()

    readonly property string content: !ConfigManager.isLoaded ? "loading" : ConfigManager.isUsable ? "dashboard" : "setup"

    Rectangle {
        anchors.fill: parent
        color: Theme.pageBackground
        visible: root.content === "loading"
        BusyIndicator {
            anchors.centerIn: parent
            running: parent.visible
        }
    }

    Loader {
        id: contentLoader
        objectName: "rootContent"
        anchors.fill: parent
        focus: true
        active: root.content !== "loading"
        source: root.content === "dashboard" ? "DashboardScreen.qml" : "SetupScreen.qml"
        // The new screen's first control takes the keys, at start and after each switch.
        onLoaded: {
            item.focus = true;
            contentLoader.forceActiveFocus();
        }
    }
}
