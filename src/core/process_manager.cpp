#include "core/process_manager.h"

#include "base/game_platform.h"
#include "base/path_rules.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/worker.h"

#include <QDebug>
#include <QTimer>

#include <exception>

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
    if (m_isLaunching || m_isGameRunning || !m_config->isConfigured())
        co_return;
    const QString path = *m_config->gameExecutablePath();
    m_isLaunching = true;

    QPointer<GameProcessManager> self(this);
    std::exception_ptr failure;
    try {
        co_await runOnWorker([platform = m_platform, target = path.toStdString()] { platform->startDetached(target); });
        if (!self)
            co_return;
        m_isLaunching = false;
        m_isGameRunning = true;
        notify();
        co_await m_backupManager->startWatchingAndTakeFirstBackup();
        if (!self)
            co_return;
        startPolling(path);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self)
        co_return;
    m_isLaunching = false;
    qDebug().noquote() << QStringLiteral("Error launching game: ") + errorText(failure);
    setStopped();
}

void GameProcessManager::launch()
{
    launchGame();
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
        co_return;
    }
    const qint64 elapsedSeconds = pollStart.msecsTo(m_clock()) / 1000;
    if (elapsedSeconds <= graceSeconds)
        co_return;
    if (++m_missedChecks >= missesThatEndARun)
        setStopped();
}

QCoro::Task<bool> GameProcessManager::checkIfRunning(QString path)
{
    try {
        const std::string list = co_await runOnWorker([platform = m_platform] { return platform->processList(); });
        co_return QString::fromUtf8(list).toLower().contains(processNameFor(path));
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
    notify();
}

} // namespace kestrane
