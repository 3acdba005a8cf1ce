#include "core/process_manager.h"

#include "base/game_platform.h"
#include "base/path_rules.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/qt_log.h"
#include "core/worker.h"

#include <QDebug>
#include <QTimer>

#include <exception>
#include <optional>

namespace kestrane {
namespace {

// The image name to look for. A shortcut or batch file says nothing about the process it
// starts, so anything but an .exe falls back to the game's own name.
QString processNameFor(const QString &path)
{
    if (!path.toLower().endsWith(QLatin1String(".exe")))
        return QString::fromLatin1(GameProcessManager::defaultProcessName);
    return QString::fromStdString(paths::baseName(path.toStdString())).toLower();
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromStdString(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString reasonOf(std::exception_ptr error)
{
    return reasonText(errorText(error).toStdString());
}

// The failure of the backups of a run, as the backups tell it.
Failure failureOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return kestrane::failureOf(e);
    } catch (...) {
        return { backup::BackupFailure::Reason::Other, "unknown error", std::nullopt };
    }
}

} // namespace

GameProcessManager::GameProcessManager(ConfigManager *config, BackupManager *backupManager,
    std::shared_ptr<GamePlatform> platform, Clock clock, std::chrono::milliseconds pollPeriod, QObject *parent)
    : ObservableModel(parent)
    , m_config(config)
    , m_backupManager(backupManager)
    , m_platform(platform ? std::move(platform) : nativeGamePlatform())
    , m_clock(std::move(clock))
    , m_pollPeriod(pollPeriod)
{
}

GameProcessManager::~GameProcessManager() = default;

QCoro::Task<> GameProcessManager::launchGame(bool withoutBackups)
{
    // isGameRunning turns true only once the start command has returned; until then
    // m_isLaunching keeps a second press from starting the game twice.
    if (m_isLaunching || m_isGameRunning)
        co_return;
    m_isLaunching = true;
    QPointer<GameProcessManager> self(this);
    co_await m_config->checkPaths();
    if (!self)
        co_return;
    if (!m_config->canPlay()) {
        m_isLaunching = false;
        // A press that does nothing leaves the player guessing: name what is gone.
        const QStringList missing = m_config->missingPathSentences();
        const QString why = missing.isEmpty()
            ? QStringLiteral("The settings are incomplete. Open Settings to finish them.")
            : missing.join(QLatin1Char(' '));
        qDebug().noquote() << QStringLiteral("Game not launched: ") + why;
        Q_EMIT launchFailed(QStringLiteral("The game was not started. ") + why);
        co_return;
    }
    const QString path = *m_config->gameExecutablePath();

    // Checked just before starting: a game started elsewhere moments ago is joined, not
    // started a second time. A list that cannot be read leaves the start to the user's press.
    bool alreadyRunning = false;
    try {
        alreadyRunning = co_await queryGame(path);
    } catch (...) {
    }
    if (!self)
        co_return;
    const bool backUp = m_config->canBackUp();
    if (alreadyRunning) {
        m_isLaunching = false;
        co_await beginRun(path, RunStart::Joined, backUp);
        co_return;
    }
    if (!backUp && !withoutBackups) {
        // Only the backup drive is missing: the player decides, once, whether to play anyway.
        m_isLaunching = false;
        const QString why = m_config->missingBackupFolderSentence();
        qDebug().noquote() << QStringLiteral("Game not launched yet: ") + why;
        Q_EMIT backupsUnavailable(why);
        co_return;
    }

    std::exception_ptr failure;
    try {
        co_await runOnWorker([platform = m_platform, target = path.toStdString()] { platform->startDetached(target); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_isLaunching = false;
    if (failure) {
        qDebug().noquote() << QStringLiteral("Error launching game: ") + errorText(failure);
        setStopped();
        Q_EMIT launchFailed(
            QStringLiteral("Could not start the game: %1. Check the game path in Settings.").arg(reasonOf(failure)));
        co_return;
    }
    co_await beginRun(path, RunStart::Launched, backUp);
}

QCoro::Task<> GameProcessManager::beginRun(QString path, RunStart how, bool backUp)
{
    if (m_idleTimer)
        m_idleTimer->stop();
    m_isGameRunning = true;
    m_withoutBackups = !backUp;
    const quint64 run = ++m_runId;
    // A game joined was seen; a launched one counts as running only once a check finds it.
    m_gameSeen = how == RunStart::Joined;
    notify();
    if (!backUp)
        qDebug().noquote() << QStringLiteral("Game started without backups: the backup folder cannot be found");

    QPointer<GameProcessManager> self(this);
    if (how == RunStart::Launched) {
        // The start command returns once the game is handed over: look at once, and on while
        // the launch copy runs, so that a game that ends within seconds is known to have run.
        m_startProbe = new QTimer(this);
        m_startProbe->setInterval(m_pollPeriod);
        connect(m_startProbe, &QTimer::timeout, this, [this, run, path] { startProbeTick(run, path); });
        m_startProbe->start();
        startProbeTick(run, path);
    }
    std::exception_ptr failure;
    if (backUp) {
        try {
            co_await m_backupManager->startWatchingAndTakeFirstBackup();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!self)
        co_return;
    if (m_startProbe) {
        m_startProbe->stop();
        m_startProbe->deleteLater();
        m_startProbe = nullptr;
    }
    // The run may have ended (the game gone) while its backups started.
    if (run != m_runId || !m_isGameRunning)
        co_return;
    if (failure) {
        // The game runs all the same: the run goes on, and ends when the game does.
        const QString prefix = how == RunStart::Launched
            ? QStringLiteral("Error launching game: ")
            : QStringLiteral("Error starting backups for the running game: ");
        qDebug().noquote() << prefix + errorText(failure);
        m_backupManager->reportRunProblem(QStringLiteral("start"),
            QStringLiteral("The game is running, but Kestrane could not back it up: %1.")
                .arg(reasonText(failureOf(failure), toUtf8(m_config->backupDirectory().value_or(QString())))));
    } else if (how == RunStart::Joined && backUp)
        qDebug().noquote() << QStringLiteral("Game found running; backups started");
    startPolling(path, how);
}

QCoro::Task<> GameProcessManager::startProbeTick(quint64 run, QString path)
{
    if (m_isQuerying || m_gameSeen)
        co_return;
    m_isQuerying = true;
    QPointer<GameProcessManager> self(this);
    std::optional<bool> found;
    try {
        found = co_await queryGame(path);
    } catch (...) {
    }
    if (!self)
        co_return;
    m_isQuerying = false;
    if (found && *found && run == m_runId)
        m_gameSeen = true;
}

void GameProcessManager::launchWithoutBackups()
{
    launchGame(true);
}

void GameProcessManager::launch()
{
    launchGame();
}

void GameProcessManager::watchForGame()
{
    if (m_idleTimer)
        return;
    m_idleTimer = new QTimer(this);
    m_idleTimer->setInterval(m_pollPeriod);
    connect(m_idleTimer, &QTimer::timeout, this, [this] { idleTick(); });
    if (!m_isGameRunning)
        m_idleTimer->start();
    // The first query does not wait for a period: a game that already runs is joined at once.
    idleTick();
}

QCoro::Task<> GameProcessManager::idleTick()
{
    if (m_isIdleQuerying || m_isLaunching || m_isGameRunning)
        co_return;
    m_isIdleQuerying = true;
    QPointer<GameProcessManager> self(this);
    // The paths are looked for on a worker: a drive that sleeps must not freeze the window.
    co_await m_config->checkPaths();
    if (!self)
        co_return;
    // No query while there is nothing to protect: a game started by hand is joined whenever
    // its saves can be backed up, wherever its file has gone.
    if (m_isLaunching || m_isGameRunning || !m_config->canBackUp()) {
        m_isIdleQuerying = false;
        co_return;
    }
    const QString path = *m_config->gameExecutablePath();
    std::optional<bool> found;
    std::exception_ptr failure;
    try {
        found = co_await queryGame(path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    m_isIdleQuerying = false;
    if (!found) {
        // Not the game's doing: no run starts or ends; the next tick tries again.
        if (!m_idleQueryFailing)
            qDebug().noquote() << QStringLiteral("Error looking for the running game: ") + errorText(failure);
        m_idleQueryFailing = true;
        co_return;
    }
    m_idleQueryFailing = false;
    if (!*found)
        co_return;
    // A launch or a run may have begun, or the settings changed, while the query ran.
    if (m_isLaunching || m_isGameRunning || !m_config->canBackUp())
        co_return;
    co_await beginRun(path, RunStart::Joined, true);
}

std::function<bool()> GameProcessManager::gameProcessProbe() const
{
    const QString name = processNameFor(m_config->gameExecutablePath().value_or(QString()));
    return
        [platform = m_platform, name] { return QString::fromUtf8(platform->processList()).toLower().contains(name); };
}

void GameProcessManager::startPolling(const QString &path, RunStart how)
{
    if (m_pollTimer) {
        m_pollTimer->stop();
        m_pollTimer->deleteLater();
    }
    m_missedChecks = 0;
    const quint64 poll = ++m_pollId;
    const QDateTime pollStart = m_clock();
    m_pollTimer = new QTimer(this);
    m_pollTimer->setInterval(m_pollPeriod);
    connect(m_pollTimer, &QTimer::timeout, this,
        [this, poll, path, pollStart, how] { pollTick(poll, path, pollStart, how); });
    m_pollTimer->start();
}

QCoro::Task<> GameProcessManager::pollTick(quint64 poll, QString path, QDateTime pollStart, RunStart how)
{
    // A query that outlasts the period is not joined by more: they would pile up on the
    // worker threads that the backups share. The count only moves when a query returns.
    if (m_isQuerying)
        co_return;
    m_isQuerying = true;
    QPointer<GameProcessManager> self(this);
    const bool found = co_await checkIfRunning(path);
    if (!self)
        co_return;
    m_isQuerying = false;
    // The run may have ended, or another begun, while the query ran.
    if (poll != m_pollId || !m_pollTimer)
        co_return;
    if (found) {
        m_missedChecks = 0;
        m_gameSeen = true;
        co_return;
    }
    // The grace period gives a game time to appear. One that was seen has appeared, and an
    // executable started here is in the process list once the start command returns; only a
    // shortcut or batch file may start a launcher that takes its time.
    const bool mayStillAppear
        = !m_gameSeen && !(how == RunStart::Launched && path.toLower().endsWith(QLatin1String(".exe")));
    if (mayStillAppear && pollStart.msecsTo(m_clock()) / 1000 <= graceSeconds)
        co_return;
    if (++m_missedChecks >= missesThatEndARun) {
        const bool neverSeen = !m_gameSeen;
        setStopped();
        if (neverSeen) {
            // Exited at once, or the system could not open the path: the launch backup was
            // made, but the game never ran.
            const QString name = processNameFor(path);
            qDebug().noquote() << QStringLiteral("Game never seen running: ") + name;
            Q_EMIT launchFailed(QStringLiteral("The game did not run: Kestrane never saw %1 after the launch. Check "
                                               "the game path in Settings, or start the game once without Kestrane "
                                               "to see what it says.")
                                    .arg(name));
        }
    }
}

QCoro::Task<bool> GameProcessManager::queryGame(QString path)
{
    const std::string list = co_await runOnWorker([platform = m_platform] { return platform->processList(); });
    co_return QString::fromUtf8(list).toLower().contains(processNameFor(path));
}

QCoro::Task<bool> GameProcessManager::checkIfRunning(QString path)
{
    try {
        co_return co_await queryGame(path);
    } catch (...) {
        // A list that cannot be read must not end a run whose game may well be running.
        co_return true;
    }
}

void GameProcessManager::setStopped()
{
    m_isGameRunning = false;
    if (m_startProbe) {
        m_startProbe->stop();
        m_startProbe->deleteLater();
        m_startProbe = nullptr;
    }
    if (m_pollTimer) {
        // deleteLater: this may run inside the timer's own tick.
        m_pollTimer->stop();
        m_pollTimer->deleteLater();
        m_pollTimer = nullptr;
    }
    m_backupManager->stopWatching();
    // Idle again: a game started elsewhere from now on is noticed.
    if (m_idleTimer)
        m_idleTimer->start();
    notify();
}

} // namespace kestrane
