#include "app/window_requests.h"

#include <QWindow>

namespace kestrane {

void showAndFocus(QWindow *window)
{
    if (!window)
        return;
    // Set before showing, so that a window hidden while minimized comes back restored.
    if (window->windowStates() & Qt::WindowMinimized)
        window->setWindowStates(window->windowStates() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->requestActivate();
}

} // namespace kestrane
