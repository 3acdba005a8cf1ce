#pragma once

#include "core/tray_tooltip.h"

#include <QList>
#include <QString>

namespace kestrane {

// One entry of the tray's context menu. The id is what the service reports back when the
// entry is chosen; the key is what the program acts on.
struct TrayMenuItem {
    enum class Kind { Item, Separator };
    int id = 0;
    QString key;
    QString label;
    Kind kind = Kind::Item;
    bool enabled = true;

    // Every item made gets an identifier no other item of this run has.
    static TrayMenuItem item(QString key, QString label);
    static TrayMenuItem separator();
};
using TrayMenu = QList<TrayMenuItem>;

enum class TrayButton { Left, Right };
enum class TrayButtonAction { Pressed, Released };

// Receives the icon's mouse events and menu choices.
class TrayListener {
public:
    virtual ~TrayListener() = default;
    virtual void onTrayButton(TrayButton button, TrayButtonAction action) = 0;
    virtual void onTrayMenuItemChosen(int id) = 0;
};

// The notification-area icon. A small interface so that tests can record what the
// program asks of it; SystemTrayService is the real one.
class TrayService : public TrayTooltip {
public:
    virtual void addListener(TrayListener *listener) = 0;
    virtual void removeListener(TrayListener *listener) = 0;

    // False when the desktop has no notification area.
    virtual bool isAvailable() const = 0;
    // Shows the icon. Throws std::runtime_error when the file cannot be used as an icon.
    virtual void setIcon(const QString &absolutePath) = 0;
    // Keeps the menu and reports a choice by the item's id.
    virtual void setContextMenu(const TrayMenu &menu) = 0;
    // Opens the menu without bringing the application to the front.
    virtual void popUpContextMenu() = 0;
};

} // namespace kestrane
