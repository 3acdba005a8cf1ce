import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The Backups page before the first backup: when Kestrane makes them.
ColumnLayout {
    spacing: 10

    MaterialIcon {
        Layout.alignment: Qt.AlignHCenter
        name: "inventory_2"
        size: 48
        color: Theme.muted
    }
    Label {
        Layout.alignment: Qt.AlignHCenter
        text: "No backups yet"
        font.family: Theme.headingFont
        font.pixelSize: 20
        color: "white"
    }
    Label {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.muted
        text: "Kestrane makes a backup when you launch the game from the dashboard, mirrors your saves every few minutes while it runs, and copies them whenever you press Manual Backup."
    }
}
