#include "app/window_preparation.h"

#include "app/window_placement.h"

#include <QCoroTimer>
#include <QCursor>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

namespace kestrane {
namespace {

QCoro::Task<> nextTurn()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

QPoint centreFor(QSize windowSize)
{
    std::vector<DisplayArea> displays;
    int primary = 0;
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        displays.push_back({ screens[i]->geometry(), screens[i]->availableGeometry() });
        if (screens[i] == QGuiApplication::primaryScreen())
            primary = i;
    }
    return centredPosition(displays, primary, QCursor::pos(), windowSize);
}

} // namespace

QCoro::Task<> prepareWindow(QQuickWindow *target)
{
    QPointer<QQuickWindow> window(target);
    // Started without being awaited: yield so that start-up goes on meanwhile.
    co_await nextTurn();
    if (!window)
        co_return;
    // A standard title bar with its buttons; a plain Qt::Window also has its taskbar button.
    window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint
        | Qt::WindowCloseButtonHint);
    window->setWindowStates(
        window->windowStates() & ~(Qt::WindowFullScreen | Qt::WindowMaximized | Qt::WindowMinimized));
    window->resize(800, 600);
    window->setPosition(centreFor(window->size()));
    window->setColor(Qt::transparent);
    window->setTitle(QStringLiteral("Kestrane"));
    window->show();
    co_await nextTurn();
    if (!window)
        co_return;
    window->raise();
    window->requestActivate();
}

} // namespace kestrane
