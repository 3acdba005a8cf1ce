#pragma once

#include "app/tray_service.h"

#include <QPointer>
#include <QString>

#include <functional>

class QWindow;

namespace kestrane {

// The state of the application view: owns the tray's icon, tooltip and menu and reacts to them.
class KestraneApp final : public TrayListener {
public:
    static constexpr const char *showWindowKey = "show_window";
    static constexpr const char *exitKey = "exit_app";

    // Registers with the tray and sets it up. exitProgram ends the program at once.
    KestraneApp(TrayService &tray, QWindow *window, QString iconPath, std::function<void()> exitProgram);
    ~KestraneApp() override;
    KestraneApp(const KestraneApp &) = delete;
    KestraneApp &operator=(const KestraneApp &) = delete;

    // The menu last given to the tray; empty when the tray could not be set up.
    const TrayMenu &menu() const { return m_menu; }

    void onTrayButton(TrayButton button, TrayButtonAction action) override;
    void onTrayMenuItemChosen(int id) override;

private:
    void initTray();

    TrayService &m_tray;
    QPointer<QWindow> m_window;
    QString m_iconPath;
    std::function<void()> m_exitProgram;
    TrayMenu m_menu;
};

} // namespace kestrane
