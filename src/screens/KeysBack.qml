import QtQuick

// A button that turns itself off while its work runs (Manual Backup, Verify all) loses the
// keys, or gets them back without its ring. Once it comes on again it has them, ring and
// all, when the keys had brought it the focus (and nothing else took them meanwhile).
Item {
    id: keeper

    // A Qt Quick Controls button: it has focusReason.
    property var control: parent
    readonly property bool controlEnabled: control.enabled
    readonly property bool controlFocused: control.activeFocus
    // The control learns why it has the focus after it has it.
    readonly property int controlReason: control.focusReason
    // The keys brought the focus here last: Tab, Shift+Tab or a shortcut, not the mouse.
    property bool byKeys: false

    function noteReason() {
        if (!controlFocused)
            return;
        if ([Qt.TabFocusReason, Qt.BacktabFocusReason, Qt.ShortcutFocusReason].includes(control.focusReason))
            byKeys = true;
        else if (control.focusReason === Qt.MouseFocusReason)
            byKeys = false;
    }
    onControlReasonChanged: noteReason()
    onControlFocusedChanged: {
        noteReason();
        if (!controlFocused && controlEnabled)
            settle.restart();
    }
    // The player took the keys somewhere else: they stay there. Looked at once the focus has
    // settled (a timer of its own: it goes with the control, unlike a queued call).
    Timer {
        id: settle
        interval: 0
        onTriggered: {
            const holder = Window.activeFocusItem;
            if (!keeper.controlFocused && holder && holder.parent)
                keeper.byKeys = false;
        }
    }
    onControlEnabledChanged: {
        if (!controlEnabled || !byKeys)
            return;
        const holder = Window.activeFocusItem;
        if (controlFocused)
            control.focusReason = Qt.TabFocusReason;
        else if (!holder || !holder.parent)
            control.forceActiveFocus(Qt.TabFocusReason);
    }
}
