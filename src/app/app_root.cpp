#include "app/app_root.h"

#include "app/window_requests.h"
#include "core/process_manager.h"

#include <QQuickWindow>

namespace kestrane {

AppRoot::AppRoot(
    QQuickWindow *window, ProcessManagerLookUp lookUpProcessManager, GameRunningProbe isGameRunning, QObject *parent)
    : QObject(parent)
    , m_window(window)
    , m_lookUpProcessManager(std::move(lookUpProcessManager))
    , m_isGameRunning(isGameRunning ? std::move(isGameRunning)
                                    : [](const GameProcessManager &manager) { return manager.isGameRunning(); })
{
    if (!m_window)
        return;
    // frameSwapped may come from the render thread; the callback runs here, once.
    connect(m_window, &QQuickWindow::frameSwapped, this, &AppRoot::onFirstFrame,
        static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    m_window->update();
}

AppRoot::~AppRoot()
{
    disconnect(m_processListener);
}

void AppRoot::onFirstFrame()
{
    m_processManager = m_lookUpProcessManager();
    if (!m_processManager)
        return;
    m_processListener = connect(m_processManager, &GameProcessManager::changed, this, &AppRoot::onProcessChanged);
    // A game found running at start-up may have been joined before this first frame.
    onProcessChanged();
}

void AppRoot::onProcessChanged()
{
    const bool running = m_isGameRunning(*m_processManager);
    // The flag changes before the window is asked anything, so that a notification arriving
    // during a request already sees it and requests keep the order of the notifications.
    if (running && !m_hiddenForGame) {
        m_hiddenForGame = true;
        if (m_window)
            m_window->hide();
    } else if (!running && m_hiddenForGame) {
        m_hiddenForGame = false;
        showAndFocus(m_window);
    }
}

} // namespace kestrane
