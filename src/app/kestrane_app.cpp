#include "app/kestrane_app.h"

#include "app/window_requests.h"
#include <QDebug>
#include <QWindow>

#include <algorithm>
#include <exception>

namespace kestrane {
namespace {

// Carried inside the binary: a tray without an icon would leave the menu unreachable.
constexpr const char *bundledIcon = ":/assets/kestrane.ico";

} // namespace

KestraneApp::KestraneApp(TrayService &tray, QWindow *window, QString iconPath, std::function<void()> exitProgram)
    : m_tray(tray)
    , m_window(window)
    , m_iconPath(std::move(iconPath))
    , m_exitProgram(std::move(exitProgram))
{
    m_tray.addListener(this);
    initTray();
}

KestraneApp::~KestraneApp()
{
    m_tray.removeListener(this);
}

void KestraneApp::initTray()
{
    // Each step needs the one before: no tooltip or menu on an icon that is not there.
    if (!m_tray.isAvailable()) {
        qDebug().noquote() << "Tray unavailable: the desktop has no notification area";
        return;
    }
    try {
        try {
            m_tray.setIcon(m_iconPath);
        } catch (const std::exception &e) {
            qDebug().noquote() << "Tray icon file unusable, using the built-in icon: "
                    + QString::fromStdString(e.what());
            m_tray.setIcon(QString::fromLatin1(bundledIcon));
        }
        m_tray.setToolTip(QStringLiteral("Kestrane"));
        const TrayMenu menu = {
            TrayMenuItem::item(QString::fromLatin1(showWindowKey), QStringLiteral("Show Dashboard")),
            TrayMenuItem::separator(),
            TrayMenuItem::item(QString::fromLatin1(exitKey), QStringLiteral("Exit")),
        };
        m_tray.setContextMenu(menu);
        m_menu = menu;
    } catch (const std::exception &e) {
        qDebug().noquote() << "Tray unavailable: " + QString::fromStdString(e.what());
    }
}

void KestraneApp::onTrayButton(TrayButton, TrayButtonAction action)
{
    if (action == TrayButtonAction::Pressed)
        m_tray.popUpContextMenu();
}

void KestraneApp::onTrayMenuItemChosen(int id)
{
    const auto item = std::find_if(m_menu.cbegin(), m_menu.cend(), [id](const TrayMenuItem &i) { return i.id == id; });
    if (item == m_menu.cend())
        return;
    // Neither reaction looks at the game: "Exit" leaves a running game alone.
    if (item->key == QLatin1String(showWindowKey))
        showAndFocus(m_window);
    else if (item->key == QLatin1String(exitKey))
        m_exitProgram();
}

} // namespace kestrane
