import QtQuick
import QtQuick.Controls

// A round icon-only button with a tooltip; its tooltip text is also its accessible name.
ToolButton {
    id: button

    property string iconName
    property color iconColor: "white"
    property string toolTipText
    // What a screen reader says; the tooltip unless the tooltip alone is ambiguous.
    property string accessibleName: toolTipText

    focusPolicy: Qt.StrongFocus
    Accessible.name: accessibleName
    // Qt 6.4 does not tell a screen reader that a control is disabled: its description does.
    Accessible.description: enabled ? "" : "Unavailable"
    contentItem: MaterialIcon {
        name: button.iconName
        color: button.iconColor
        opacity: button.enabled ? 1 : 0.4
    }
    ToolTip.visible: (hovered || visualFocus) && toolTipText !== ""
    ToolTip.delay: 400
    ToolTip.text: toolTipText

    Keys.onReturnPressed: event => {
        if (enabled)
            clicked();
    }
    Keys.onEnterPressed: event => {
        if (enabled)
            clicked();
    }

    FocusRing {
        controlRadius: height / 2
    }

    KeysBack {
    }
}
