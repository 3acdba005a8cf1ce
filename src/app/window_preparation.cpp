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

constexpr QSize wantedSize(800, 600);
// Below this the cards and rows no longer hold their texts.
constexpr QSize smallestSize(640, 480);

WindowFit fitFor(QSize wanted, QMargins frame = {})
{
    std::vector<DisplayArea> displays;
    int primary = 0;
    const auto screens = QGuiApplication::screens();
    for (int i = 0; i < screens.size(); ++i) {
        displays.push_back({ screens[i]->geometry(), screens[i]->availableGeometry() });
        if (screens[i] == QGuiApplication::primaryScreen())
            primary = i;
    }
    return fitWindow(displays, primary, QCursor::pos(), wanted, smallestSize, frame);
}

// The frame is known once the window is shown: where the title bar or the bottom edge
// would leave the work area, the window is made to fit with them, so that it can always be
// grabbed. Side borders a few pixels wide may overhang a screen of the window's width.
// False while the window has no frame yet.
bool fitWithFrame(QWindow *window)
{
    const QMargins sides = window->frameMargins();
    const QMargins frame(0, sides.top(), 0, sides.bottom());
    if (frame.isNull())
        return false;
    const WindowFit framed = fitFor(window->size(), frame);
    if (framed.size != window->size() || framed.position != window->position()) {
        window->setMinimumSize(framed.minimumSize);
        window->resize(framed.size);
        window->setPosition(framed.position);
    }
    return true;
}

void refitWhenFramed(QPointer<QWindow> window, int triesLeft)
{
    if (!window || fitWithFrame(window) || triesLeft <= 0)
        return;
    QTimer::singleShot(100, window, [window, triesLeft] { refitWhenFramed(window, triesLeft - 1); });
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
    // 800 x 600 centred where it fits; on a small or scaled screen as much as fits, inside it.
    const WindowFit fit = fitFor(wantedSize);
    window->setMinimumSize(fit.minimumSize);
    window->resize(fit.size);
    window->setPosition(fitFor(window->size()).position);
    window->setColor(Qt::transparent);
    window->setTitle(QStringLiteral("Kestrane"));
    window->show();
    co_await nextTurn();
    if (!window)
        co_return;
    window->raise();
    window->requestActivate();
    // A window manager frames the window a moment after it is mapped, not always by now,
    // and says nothing when it does: look again for a short while.
    refitWhenFramed(QPointer<QWindow>(window.data()), 20);
}

} // namespace kestrane
