import QtQuick
import QtQuick.Controls

// One backup of the Backups page's list: its kind, date and time, size and last check,
// and its four actions. Only the highlighted row's buttons are on the Tab chain, in
// reading order after the row itself, so that the keys never reach the buttons of a
// row the player did not choose.
Rectangle {
    id: row

    required property int index
    required property string kind
    required property string date
    required property string time
    required property string path
    required property var files
    required property string size
    required property bool isMirror
    // How a screen reader names this backup in its actions.
    required property string spokenName
    // "Incomplete: 3 files missing"; empty for a complete copy.
    required property string incomplete
    // "Saves of alice on DESKTOP-1" where the folder holds more than one player's mirrors.
    required property string owner

    // Set by the page.
    property color kindColor: Theme.muted
    property string statusText
    // "Also on onedrive:Kestrane · checked today"; empty for a copy only on this PC.
    property string placeText
    property bool damaged: false
    property bool unchecked: false
    property bool verifyEnabled: true
    property bool deletable: true
    property string deleteBlockedReason
    property string restoreBlockedReason
    // The keys moved the highlight: the row says that it is the highlighted one.
    property bool keysUsed: false
    // Room kept free on the right for the list's scroll bar.
    property real rightGap: 0

    signal verifyClicked
    signal openClicked
    signal deleteClicked(Item button)
    signal restoreClicked(Item button)
    signal detailsClicked
    // The copy in the second place is to be read again.
    signal placeClicked

    readonly property bool sizeKnown: files >= 0
    readonly property bool narrow: width < 640
    readonly property bool isCurrent: ListView.isCurrentItem
    // The row, or one of its buttons, has the keys (the row is no focus scope: its own
    // activeFocus does not say when a button has them).
    readonly property bool holdsFocus: activeFocus || verifyButton.activeFocus || openButton.activeFocus || deleteButton.activeFocus || restoreButton.activeFocus
    readonly property bool marked: isCurrent && holdsFocus && keysUsed
    // Only the highlighted row, and its buttons, are on the Tab chain. An item that has the
    // keys stays on it until it lets them go: the row that loses the highlight still has
    // them when it learns of it, and Qt refuses to take an item with the keys off the chain.
    function tabPolicy(hasKeys) {
        return isCurrent || hasKeys ? Qt.StrongFocus : Qt.NoFocus;
    }

    objectName: "backupRow" + index
    // The row itself is the list's stop on the Tab chain.
    activeFocusOnTab: isCurrent || activeFocus
    Accessible.role: Accessible.ListItem
    Accessible.name: spokenName
    Accessible.description: {
        let parts = [];
        for (const part of [incomplete, statusText, placeText]) {
            if (part !== "")
                parts.push(part);
        }
        return parts.join(". ");
    }
    Accessible.focusable: true
    Accessible.focused: activeFocus

    width: ListView.view ? ListView.view.width - rightGap : 0
    // An incomplete copy that was also checked tells both, so the row grows.
    implicitHeight: Math.max(72, rowText.implicitHeight + 20)
    radius: 12
    color: Theme.card
    border.width: marked ? 2 : 1
    border.color: marked ? Theme.focusRing : Theme.border

    // Anchored rather than laid out, so that every row puts its parts in the same columns.
    Rectangle {
        id: chip
        anchors {
            left: parent.left
            leftMargin: 16
            verticalCenter: parent.verticalCenter
        }
        width: 112
        height: 28
        radius: 14
        color: "transparent"
        border.width: 1.5
        border.color: row.kindColor
        Label {
            anchors.centerIn: parent
            text: row.kind
            color: row.kindColor
            font.pixelSize: 13
            font.weight: Font.Medium
        }
    }
    Column {
        id: rowText
        anchors {
            left: chip.right
            leftMargin: 20
            right: verifyButton.left
            rightMargin: 12
            verticalCenter: parent.verticalCenter
        }
        spacing: 2
        // Neither the date nor the time is ever cut: when both do not fit on one line the
        // time goes under the date.
        Flow {
            width: parent.width
            spacing: 8
            Label {
                objectName: "backupDate"
                width: Math.min(implicitWidth, parent.width)
                text: row.date
                font.family: Theme.headingFont
                font.pixelSize: 18
                color: "white"
                elide: Text.ElideRight
            }
            Label {
                id: timeLabel
                objectName: "backupTime"
                text: row.time
                font.family: Theme.headingFont
                font.pixelSize: 18
                color: "white"
            }
        }
        Label {
            objectName: "backupSize"
            width: parent.width
            text: row.sizeKnown ? Number(row.files).toLocaleString(Qt.locale("en_US"), "f", 0) + (row.files === 1 ? " file" : " files") + " \u00B7 " + row.size : "Measuring\u2026"
            color: Theme.muted
            font.pixelSize: 13
            elide: Text.ElideRight
            HoverHandler {
                id: sizeHover
            }
            ToolTip.visible: sizeHover.hovered && truncated
            ToolTip.text: text
        }
        Label {
            objectName: "backupOwner"
            width: parent.width
            visible: text !== ""
            text: row.owner
            color: Theme.muted
            font.pixelSize: 13
            elide: Text.ElideRight
        }
        // A copy that lacks files of the saves never passes for a complete one.
        Label {
            objectName: "backupIncomplete"
            width: parent.width
            visible: row.incomplete !== ""
            text: row.incomplete
            color: Theme.error
            font.pixelSize: 13
            font.weight: Font.Medium
            elide: Text.ElideRight
        }
        // What the last check found; a damaged or unchecked row opens its details.
        Label {
            id: checkLabel
            objectName: "verifyStatus"
            width: parent.width
            visible: text !== ""
            text: row.statusText
            color: row.damaged ? Theme.error : row.unchecked ? Theme.muted : Theme.accent
            font.pixelSize: 13
            font.underline: row.damaged || row.unchecked
            elide: Text.ElideRight
            MouseArea {
                anchors.fill: parent
                enabled: row.damaged || row.unchecked
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: row.detailsClicked()
            }
        }
        Label {
            objectName: "backupPlace"
            width: parent.width
            visible: text !== ""
            text: row.placeText
            color: Theme.muted
            font.pixelSize: 13
            font.underline: placeArea.containsMouse
            elide: Text.ElideRight
            ToolTip.visible: placeArea.containsMouse
            ToolTip.text: "Check the copy there again"
            MouseArea {
                id: placeArea
                anchors.fill: parent
                enabled: row.placeText.startsWith("Also on")
                hoverEnabled: true
                cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                onClicked: row.placeClicked()
            }
        }
    }
    IconButton {
        id: verifyButton
        objectName: "verifyButton"
        anchors {
            right: openButton.left
            rightMargin: 2
            verticalCenter: parent.verticalCenter
        }
        focusPolicy: row.tabPolicy(activeFocus)
        iconName: "verified_user"
        iconColor: Theme.muted
        toolTipText: "Verify"
        accessibleName: "Verify the " + row.spokenName
        enabled: row.verifyEnabled
        onClicked: row.verifyClicked()
    }
    IconButton {
        id: openButton
        objectName: "openFolderButton"
        anchors {
            right: deleteButton.left
            rightMargin: 2
            verticalCenter: parent.verticalCenter
        }
        focusPolicy: row.tabPolicy(activeFocus)
        iconName: "folder_open"
        iconColor: Theme.muted
        toolTipText: "Open folder"
        accessibleName: "Open the folder of the " + row.spokenName
        onClicked: row.openClicked()
    }
    IconButton {
        id: deleteButton
        objectName: "deleteButton"
        anchors {
            right: restoreButton.left
            rightMargin: 6
            verticalCenter: parent.verticalCenter
        }
        focusPolicy: row.tabPolicy(activeFocus)
        iconName: "delete_outline"
        iconColor: Theme.muted
        toolTipText: "Delete"
        accessibleName: "Delete the " + row.spokenName
        Accessible.description: row.deleteBlockedReason
        enabled: row.deletable
        onClicked: row.deleteClicked(deleteButton)
    }
    ActionButton {
        id: restoreButton
        objectName: "restoreButton"
        anchors {
            right: parent.right
            rightMargin: 14
            verticalCenter: parent.verticalCenter
        }
        // On a narrow window only its icon, so that the date keeps its room.
        width: row.narrow ? 48 : 132
        height: 40
        focusPolicy: row.tabPolicy(activeFocus)
        font.pixelSize: 15
        text: row.narrow ? "" : "Restore"
        Accessible.name: "Restore the " + row.spokenName
        Accessible.description: row.restoreBlockedReason
        iconName: "settings_backup_restore"
        outlined: true
        fillColor: Theme.secondary
        labelColor: Theme.secondary
        enabled: row.restoreBlockedReason === ""
        onClicked: row.restoreClicked(restoreButton)
        ToolTip.visible: (hovered || (row.narrow && visualFocus)) && (!enabled || row.narrow)
        ToolTip.text: enabled ? "Restore" : row.restoreBlockedReason
    }

    // The focus is given back to the row, not left on a button, once the keys leave the list
    // (a restore or delete took the row away, or Tab moved on).
    function forgetButtons() {
        focus = true;
    }
    function focusButton(name) {
        const button = {
            "verifyButton": verifyButton,
            "openFolderButton": openButton,
            "deleteButton": deleteButton,
            "restoreButton": restoreButton
        }[name];
        if (button && button.enabled)
            button.forceActiveFocus(Qt.OtherFocusReason);
        else
            forceActiveFocus(Qt.OtherFocusReason);
    }
}
