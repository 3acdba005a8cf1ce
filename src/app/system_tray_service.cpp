#include "app/system_tray_service.h"

#include <QCursor>
#include <QFileInfo>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include <algorithm>
#include <stdexcept>

namespace kestrane {

SystemTrayService::SystemTrayService()
    : m_menu(std::make_unique<QMenu>())
    , m_icon(std::make_unique<QSystemTrayIcon>())
{
    // Qt reports a click as one activation: on X11 at the press, on Windows at the release.
    // Either way it is the moment the user asks for the menu, so it counts as the press.
    QObject::connect(
        m_icon.get(), &QSystemTrayIcon::activated, m_icon.get(), [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context)
                return;
            const TrayButton button = reason == QSystemTrayIcon::Trigger ? TrayButton::Left : TrayButton::Right;
            notifyListeners([button](TrayListener *l) { l->onTrayButton(button, TrayButtonAction::Pressed); });
        });
}

SystemTrayService::~SystemTrayService()
{
    // The icon refers to the menu: it goes first.
    m_icon.reset();
}

void SystemTrayService::addListener(TrayListener *listener)
{
    m_listeners.push_back(listener);
}

void SystemTrayService::removeListener(TrayListener *listener)
{
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

template <typename Call> void SystemTrayService::notifyListeners(Call call)
{
    // A listener may unregister (or end the program) while being called.
    const auto listeners = m_listeners;
    for (TrayListener *listener : listeners) {
        if (std::find(m_listeners.begin(), m_listeners.end(), listener) != m_listeners.end())
            call(listener);
    }
}

bool SystemTrayService::isAvailable() const
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void SystemTrayService::setIcon(const QString &absolutePath)
{
    if (!QFileInfo(absolutePath).isFile())
        throw std::runtime_error("icon file not found: " + absolutePath.toStdString());
    const QIcon icon(absolutePath);
    if (icon.availableSizes().isEmpty())
        throw std::runtime_error("not a readable icon: " + absolutePath.toStdString());
    m_icon->setIcon(icon);
    m_icon->show();
}

void SystemTrayService::setToolTip(const QString &text)
{
    m_icon->setToolTip(text);
}

void SystemTrayService::showMessage(const QString &title, const QString &text)
{
    m_icon->showMessage(title, text, QSystemTrayIcon::Warning);
}

void SystemTrayService::setContextMenu(const TrayMenu &menu)
{
    m_menu->clear();
    for (const TrayMenuItem &item : menu) {
        if (item.kind == TrayMenuItem::Kind::Separator) {
            m_menu->addSeparator();
            continue;
        }
        QAction *action = m_menu->addAction(item.label);
        action->setEnabled(item.enabled);
        action->setData(item.key);
        const int id = item.id;
        QObject::connect(action, &QAction::triggered, m_menu.get(),
            [this, id] { notifyListeners([id](TrayListener *l) { l->onTrayMenuItemChosen(id); }); });
    }
    // Handing the menu to the icon as well lets the platform open it natively on a right
    // click (and is the only way some desktops show a tray menu at all).
    m_icon->setContextMenu(m_menu.get());
}

void SystemTrayService::popUpContextMenu()
{
    // The platform may already have opened it for the same right click.
    if (m_menu->isVisible() || m_menu->isEmpty())
        return;
    m_menu->popup(QCursor::pos());
}

} // namespace kestrane
