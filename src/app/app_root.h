#pragma once

#include "core/process_manager.h"

#include <QObject>
#include <QPointer>

#include <functional>

class QQuickWindow;

namespace kestrane {

// The state of the root view: keeps the window out of the way while a game runs.
class AppRoot final : public QObject {
    Q_OBJECT
public:
    using ProcessManagerLookUp = std::function<GameProcessManager *()>;
    // Reads whether a game runs; tests substitute it to drive the transitions.
    using GameRunningProbe = std::function<bool(const GameProcessManager &)>;

    // Starts following the game once the window has drawn its next frame.
    AppRoot(QQuickWindow *window, ProcessManagerLookUp lookUpProcessManager, GameRunningProbe isGameRunning = {},
        QObject *parent = nullptr);
    ~AppRoot() override;

    // Null until the first frame.
    GameProcessManager *processManager() const { return m_processManager; }
    bool hiddenForGame() const { return m_hiddenForGame; }

private:
    void onFirstFrame();
    void onProcessChanged();

    QPointer<QQuickWindow> m_window;
    ProcessManagerLookUp m_lookUpProcessManager;
    GameRunningProbe m_isGameRunning;
    QPointer<GameProcessManager> m_processManager;
    QMetaObject::Connection m_processListener;
    bool m_hiddenForGame = false;
};

} // namespace kestrane
