/*
 * Turns icon clicks and menu choices into calls on the registered listeners. Clicks are passed on
 * as presses only, never as releases.
 */
#pragma once

#include "app/tray_service.h"

#include <memory>
#include <vector>

class QMenu;
class QSystemTrayIcon;

namespace kestrane {

// The tray service on QSystemTrayIcon and QMenu.
class SystemTrayService final : public TrayService {
public:
    SystemTrayService();
    ~SystemTrayService() override;

    void addListener(TrayListener *listener) override;
    void removeListener(TrayListener *listener) override;
    bool isAvailable() const override;
    void setIcon(const QString &absolutePath) override;
    void setToolTip(const QString &text) override;
    void showMessage(const QString &title, const QString &text) override;
    void setContextMenu(const TrayMenu &menu) override;
    void popUpContextMenu() override;

    // For the test on a real notification area.
    QSystemTrayIcon *icon() const { return m_icon.get(); }
    QMenu *menu() const { return m_menu.get(); }

private:
    template <typename Call> void notifyListeners(Call call);

    // Cleared and refilled in place by setContextMenu, so the icon keeps pointing at the same
    // menu.
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_icon;
    // Not owned: a listener must be removed before it is destroyed. One added twice is called
    // twice, and one removal drops both.
    std::vector<TrayListener *> m_listeners;
};

} // namespace kestrane
