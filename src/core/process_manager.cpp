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

QCoro::Task<> GameProcessManager::launchGame()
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
    if (!m_config->isConfigured()) {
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
    if (alreadyRunning) {
        m_isLaunching = false;
        co_await beginRun(path, RunStart::Joined);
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
    co_await beginRun(path, RunStart::Launched);
}

QCoro::Task<> GameProcessManager::beginRun(QString path, RunStart how)
{
    if (m_idleTimer)
        m_idleTimer->stop();
    m_isGameRunning = true;
    // A game joined was seen; a launched one counts as running only once the poll finds it.
    m_gameSeen = how == RunStart::Joined;
    notify();

    QPointer<GameProcessManager> self(this);
    std::exception_ptr failure;
    try {
        co_await m_backupManager->startWatchingAndTakeFirstBackup();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        // The game runs all the same: the run goes on, and ends when the game does.
        const QString prefix = how == RunStart::Launched
            ? QStringLiteral("Error launching game: ")
            : QStringLiteral("Error starting backups for the running game: ");
        qDebug().noquote() << prefix + errorText(failure);
        m_backupManager->reportRunProblem(QStringLiteral("start"),
            QStringLiteral("The game is running, but Kestrane could not back it up: %1.")
                .arg(reasonText(
                    errorText(failure).toStdString(), toUtf8(m_config->backupDirectory().value_or(QString())))));
    } else if (how == RunStart::Joined)
        qDebug().noquote() << QStringLiteral("Game found running; backups started");
    startPolling(path);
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
    // No query while the settings are incomplete: there is nothing to protect yet.
    if (m_isLaunching || m_isGameRunning || !m_config->isConfigured()) {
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
    if (m_isLaunching || m_isGameRunning || !m_config->isConfigured())
        co_return;
    co_await beginRun(path, RunStart::Joined);
}

std::function<bool()> GameProcessManager::gameProcessProbe() const
{
    const QString name = processNameFor(m_config->gameExecutablePath().value_or(QString()));
    return
        [platform = m_platform, name] { return QString::fromUtf8(platform->processList()).toLower().contains(name); };
}

void GameProcessManager::startPolling(const QString &path)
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
    connect(m_pollTimer, &QTimer::timeout, this, [this, poll, path, pollStart] { pollTick(poll, path, pollStart); });
    m_pollTimer->start();
}

QCoro::Task<> GameProcessManager::pollTick(quint64 poll, QString path, QDateTime pollStart)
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
    const qint64 elapsedSeconds = pollStart.msecsTo(m_clock()) / 1000;
    if (elapsedSeconds <= graceSeconds)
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
