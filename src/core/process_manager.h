#pragma once

#include "core/clock.h"
#include "core/observable_model.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace kestrane {

class BackupManager;
class ConfigManager;
class GamePlatform;

// Starts the game and follows its process: the backup run lasts as long as the game.
class GameProcessManager : public ObservableModel {
    Q_OBJECT
    Q_PROPERTY(bool isGameRunning READ isGameRunning NOTIFY changed)

public:
    static constexpr std::chrono::milliseconds defaultPollPeriod { 5000 };
    // Misses count only once more than this many whole seconds have passed since the poll began.
    static constexpr qint64 graceSeconds = 30;
    static constexpr qint64 missesThatEndARun = 3;
    // Looked for when the game path is a shortcut or a batch file rather than the game itself.
    static constexpr const char *defaultProcessName = "forzahorizon6.exe";

    // An empty platform means the native one.
    GameProcessManager(ConfigManager *config, BackupManager *backupManager, std::shared_ptr<GamePlatform> platform = {},
        Clock clock = systemClock(), std::chrono::milliseconds pollPeriod = defaultPollPeriod,
        QObject *parent = nullptr);
    ~GameProcessManager() override;

    // Does nothing while the configuration is incomplete, while a game runs, or while an
    // earlier launch is still handing the path to the system. Never throws: a failure to
    // start the game is logged and ends the run; a failure of its backups does not.
    // With the backup folder missing (an unplugged drive) the game is started only when
    // `withoutBackups` says the player chose so; otherwise backupsUnavailable asks.
    QCoro::Task<> launchGame(bool withoutBackups = false);
    // For the dashboard: starts launchGame without waiting for it.
    Q_INVOKABLE void launch();
    Q_INVOKABLE void launchWithoutBackups();

    // Looks for a game started elsewhere (a store's launcher, a shortcut, a run from before
    // Kestrane started): one query at once, then one every poll period while no run is
    // active and the configuration is complete. A game found is joined as if launched here.
    void watchForGame();

    // Whether the game's process runs right now, by the same name rule as the watch and the
    // configured game path. Blocking, for a worker thread; throws when the list cannot be
    // read.
    std::function<bool()> gameProcessProbe() const;

    bool isGameRunning() const { return m_isGameRunning; }
    // The running game was started without backups, as the player chose.
    bool isRunWithoutBackups() const { return m_isGameRunning && m_withoutBackups; }
    std::chrono::milliseconds pollPeriod() const { return m_pollPeriod; }

Q_SIGNALS:
    // A launch that did not start the game, or a run in which the game never ran: the
    // sentence for the user.
    void launchFailed(const QString &message);
    // A launch found the backup folder missing: the sentence that says so, for the question
    // whether to play without backups.
    void backupsUnavailable(const QString &message);

private:
    enum class RunStart { Launched, Joined };

    QCoro::Task<> beginRun(QString path, RunStart how, bool backUp);
    // While the backups of a launch start, looks for the game every poll period, so that a
    // game that ends early is known to have run.
    QCoro::Task<> startProbeTick(quint64 run, QString path);
    QCoro::Task<> idleTick();
    QCoro::Task<bool> queryGame(QString path);
    void startPolling(const QString &path, RunStart how);
    QCoro::Task<> pollTick(quint64 poll, QString path, QDateTime pollStart, RunStart how);
    QCoro::Task<bool> checkIfRunning(QString path);
    void setStopped();

    ConfigManager *m_config;
    BackupManager *m_backupManager;
    std::shared_ptr<GamePlatform> m_platform;
    Clock m_clock;
    std::chrono::milliseconds m_pollPeriod;
    bool m_isGameRunning = false;
    // From the guard of a launch until its start command has returned.
    bool m_isLaunching = false;
    QPointer<QTimer> m_pollTimer;
    qint64 m_missedChecks = 0;
    // Identifies the active poll, so that a query that returns after its poll ended is ignored.
    quint64 m_pollId = 0;
    bool m_isQuerying = false;
    // The watch for a game started elsewhere; stopped while a run is active.
    QPointer<QTimer> m_idleTimer;
    bool m_isIdleQuerying = false;
    // A failing idle query is logged once, not at every tick until it recovers.
    bool m_idleQueryFailing = false;
    // The game's process has been found during the current run.
    bool m_gameSeen = false;
    bool m_withoutBackups = false;
    // Identifies the current run, for the probe while its backups start.
    quint64 m_runId = 0;
    QPointer<QTimer> m_startProbe;
};

} // namespace kestrane
