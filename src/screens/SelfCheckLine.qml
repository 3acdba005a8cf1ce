import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Says once, calmly, that Kestrane reads the newest copy back by itself: the rows show when.
RowLayout {
    Layout.fillWidth: true
    spacing: 8
    MaterialIcon {
        name: "verified_user"
        size: 18
        color: Theme.muted
    }
    Label {
        objectName: "selfCheckLine"
        Layout.fillWidth: true
        text: "Kestrane reads the newest copy back by itself once a week and after each copy."
        color: Theme.muted
        font.pixelSize: 13
        wrapMode: Text.Wrap
    }
}
