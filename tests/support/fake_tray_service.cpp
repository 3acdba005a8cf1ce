/*
 * Keeps the tray's state in plain fields that a test can read, and turns simulated clicks into
 * listener callbacks. A request is logged in `calls` first, then may throw, and only then changes
 * the state, so a refused step shows in the log while the old icon, tooltip or menu remains.
 * Listeners are held as raw pointers and are not owned.
 */
#include "fake_tray_service.h"

#include <algorithm>
#include <stdexcept>

namespace kestrane::test {

void FakeTrayService::addListener(TrayListener *listener)
{
    m_listeners.push_back(listener);
}

void FakeTrayService::removeListener(TrayListener *listener)
{
    // Removes each entry equal to the pointer, so a listener added twice is gone after one call;
    // an unknown one changes nothing.
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void FakeTrayService::setIcon(const QString &absolutePath)
{
    calls << "setIcon " + absolutePath;
    if (refusedIcons.contains("*") || refusedIcons.contains(absolutePath))
        throw std::runtime_error("icon refused");
    icon = absolutePath;
}

void FakeTrayService::setToolTip(const QString &text)
{
    calls << "setToolTip " + text;
    if (failingCall == "setToolTip")
        throw std::runtime_error("tooltip refused");
    toolTip = text;
}

void FakeTrayService::showMessage(const QString &title, const QString &text)
{
    Q_UNUSED(title);
    calls << "showMessage " + text;
    messages << text;
}

void FakeTrayService::setContextMenu(const TrayMenu &newMenu)
{
    calls << "setContextMenu";
    if (failingCall == "setContextMenu")
        throw std::runtime_error("menu refused");
    menu = newMenu;
}

void FakeTrayService::popUpContextMenu()
{
    calls << "popUpContextMenu";
}

void FakeTrayService::press(TrayButton button)
{
    // Loops over a copy, so a callback may add or remove listeners without invalidating the
    // iteration. One removed meanwhile is still called in this round and must stay alive until it
    // ends.
    for (TrayListener *l : std::vector(m_listeners))
        l->onTrayButton(button, TrayButtonAction::Pressed);
}

void FakeTrayService::release(TrayButton button)
{
    for (TrayListener *l : std::vector(m_listeners))
        l->onTrayButton(button, TrayButtonAction::Released);
}

void FakeTrayService::choose(int id)
{
    for (TrayListener *l : std::vector(m_listeners))
        l->onTrayMenuItemChosen(id);
}

bool FakeTrayService::chooseKey(const QString &key)
{
    const auto item = std::find_if(menu.cbegin(), menu.cend(), [&](const TrayMenuItem &i) { return i.key == key; });
    if (item == menu.cend())
        return false;
    // The id is passed by value, so a listener may replace `menu` while it handles the choice.
    choose(item->id);
    return true;
}

} // namespace kestrane::test
