import QtQuick
import QtQuick.Controls
import Kestrane.Models

// Chooses the content: a spinner while loading, then the setup view or the dashboard.
Item {
    id: root
    objectName: "appRoot"

    readonly property string content: !ConfigManager.isLoaded ? "loading"
                                      : ConfigManager.isConfigured ? "dashboard" : "setup"

    Rectangle {
        anchors.fill: parent
        color: Theme.pageBackground
        visible: root.content === "loading"
        BusyIndicator { anchors.centerIn: parent; running: parent.visible }
    }

    Loader {
        id: contentLoader
        objectName: "rootContent"
        anchors.fill: parent
        active: root.content !== "loading"
        source: root.content === "dashboard" ? "DashboardScreen.qml" : "SetupScreen.qml"
    }
}
