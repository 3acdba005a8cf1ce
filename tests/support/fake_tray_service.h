#pragma once

#include "app/tray_service.h"

#include <QStringList>

#include <vector>

namespace kestrane::test {

// A tray that records what it is asked, can refuse a chosen step, and lets a test play
// the user's clicks.
class FakeTrayService final : public TrayService {
public:
    void addListener(TrayListener *listener) override;
    void removeListener(TrayListener *listener) override;
    bool isAvailable() const override { return available; }
    void setIcon(const QString &absolutePath) override;
    void setToolTip(const QString &text) override;
    void showMessage(const QString &title, const QString &text) override;
    void setContextMenu(const TrayMenu &menu) override;
    void popUpContextMenu() override;

    // The user's side.
    void press(TrayButton button);
    void release(TrayButton button);
    void choose(int id);
    // Chooses the item with this key in the menu last given; false when there is none.
    bool chooseKey(const QString &key);

    bool available = true;
    // Paths whose setIcon throws; "*" refuses every path.
    QStringList refusedIcons;
    // Throw on this call: "setToolTip" or "setContextMenu".
    QString failingCall;

    // Requests in order, as "setIcon <path>", "setToolTip <text>", "showMessage <text>",
    // "setContextMenu", "popUpContextMenu".
    QStringList calls;
    QString icon;
    QString toolTip;
    QStringList messages; // the texts of the notifications, in order
    TrayMenu menu;
    std::size_t listenerCount() const { return m_listeners.size(); }

private:
    std::vector<TrayListener *> m_listeners;
};

} // namespace kestrane::test
