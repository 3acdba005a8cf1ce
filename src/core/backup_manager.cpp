#include "core/backup_manager.h"

#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/path_rules.h"
#include "base/timestamp.h"
#include "core/config_manager.h"
#include "core/qt_log.h"

#include <limits>

namespace kestrane {
namespace {

std::string inBackupFolder(const std::string &backupFolder, std::string_view name)
{
    return paths::join(backupFolder, name);
}

// Whatever the save folder holds, a copy never descends into the backup tree.
backup::CopyOptions copyOptions(const std::string &backupFolder, const backup::FileCopier &copyFile)
{
    backup::CopyOptions options;
    options.copyFile = copyFile;
    options.keepOut = { backupFolder, inBackupFolder(backupFolder, backup::firstBootFolder),
        inBackupFolder(backupFolder, backup::manualSaveFolder),
        inBackupFolder(backupFolder, backup::currentSaveFolder) };
    return options;
}

} // namespace

BackupManager::BackupManager(ConfigManager *config, BackupManagerOptions options, QObject *parent)
    : ObservableModel(parent)
    , m_config(config)
    , m_options(std::move(options))
    , m_queue(std::make_unique<QThreadPool>())
{
    m_queue->setMaxThreadCount(1);
    // Copies run while the game plays; they should yield to it and to the window.
    m_queue->setThreadPriority(QThread::LowPriority);
}

BackupManager::~BackupManager()
{
    // Copies still queued are dropped; the one running is let finish, so that no copy is
    // cut off half-way by the program's own exit.
    m_queue->clear();
    m_queue->waitForDone();
}

QCoro::Task<> BackupManager::startWatchingAndTakeFirstBackup()
{
    if (!m_config->isConfigured() || m_isWatching || m_isStarting)
        co_return;
    const RunFolders folders { toUtf8(*m_config->saveDirectory()), toUtf8(*m_config->backupDirectory()),
        inBackupFolder(toUtf8(*m_config->backupDirectory()), backup::currentSaveFolder) };
    const std::string launchFolder = inBackupFolder(folders.backup, backup::firstBootFolder);
    const bool copyOnLaunch = m_config->backupOnLaunch();
    const std::chrono::milliseconds period = intervalPeriod();
    const quint64 generation = m_runGeneration;

    QPointer<BackupManager> self(this);
    m_isStarting = true;
    try {
        co_await runExclusive([launchFolder, mirror = folders.mirror] {
            for (const std::string &folder : { launchFolder, mirror })
                if (!backup::folderExists(folder))
                    backup::createFolderWithParents(folder);
        });
        if (!self)
            co_return;
        if (copyOnLaunch) {
            const std::string timestamp = generateTimestamp();
            const backup::CopyReport report
                = co_await runExclusive([folders, launchFolder, timestamp, copyFile = m_options.copyFile] {
                      return backup::takeTimestampedCopy(
                          folders.save, launchFolder, timestamp, copyOptions(folders.backup, copyFile));
                  });
            if (!self)
                co_return;
            updateStats(static_cast<int>(report.skipped.size()));
        }
        co_await refreshMirror(folders);
        if (!self)
            co_return;
    } catch (...) {
        if (self)
            self->m_isStarting = false;
        throw;
    }
    m_isStarting = false;
    if (generation != m_runGeneration)
        co_return; // stopped while starting

    m_isWatching = true;
    notify();
    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(period);
    connect(m_syncTimer, &QTimer::timeout, this, [this, folders] { onMirrorTick(folders); });
    m_syncTimer->start();
}

void BackupManager::stopWatching()
{
    if (m_syncTimer) {
        m_syncTimer->stop();
        m_syncTimer->deleteLater();
        m_syncTimer = nullptr;
    }
    m_isWatching = false;
    ++m_runGeneration;
    notify();
}

QCoro::Task<ManualBackupResult> BackupManager::takeManualBackup()
{
    using Outcome = ManualBackupResult::Outcome;
    if (!m_config->isConfigured())
        co_return ManualBackupResult { Outcome::NotConfigured, 0 };
    if (m_isManualBackupRunning)
        co_return ManualBackupResult { Outcome::AlreadyRunning, 0 };
    const std::string save = toUtf8(*m_config->saveDirectory());
    const std::string backupFolder = toUtf8(*m_config->backupDirectory());
    const std::string timestamp = generateTimestamp();

    QPointer<BackupManager> self(this);
    m_isManualBackupRunning = true;
    notify();
    backup::CopyReport report;
    try {
        report = co_await runExclusive([save, backupFolder, timestamp, copyFile = m_options.copyFile] {
            const std::string manualFolder = inBackupFolder(backupFolder, backup::manualSaveFolder);
            if (!backup::folderExists(manualFolder))
                backup::createFolderWithParents(manualFolder);
            return backup::takeTimestampedCopy(save, manualFolder, timestamp, copyOptions(backupFolder, copyFile));
        });
    } catch (...) {
        if (self) {
            self->m_isManualBackupRunning = false;
            self->notify();
        }
        throw;
    }
    const int skipped = static_cast<int>(report.skipped.size());
    if (self) {
        m_isManualBackupRunning = false;
        updateStats(skipped);
    }
    co_return ManualBackupResult { Outcome::Created, skipped };
}

std::optional<std::chrono::milliseconds> BackupManager::mirrorPeriod() const
{
    if (!m_syncTimer)
        return std::nullopt;
    return m_syncTimer->intervalAsDuration();
}

QVariant BackupManager::lastBackupTimeValue() const
{
    return m_lastBackupTime ? QVariant(*m_lastBackupTime) : QVariant();
}

std::string BackupManager::generateTimestamp() const
{
    const QDateTime now = m_options.clock();
    const QDate date = now.date();
    const QTime time = now.time();
    return formatTimestamp({ date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second() });
}

std::chrono::milliseconds BackupManager::intervalPeriod() const
{
    qint64 minutes = m_config->backupIntervalMinutes().value_or(defaultIntervalMinutes);
    if (minutes <= 0) {
        // Only a hand-edited file gets here; a period of zero would refresh without pause.
        logLine("Backup interval of " + std::to_string(minutes) + " minutes is not valid; using "
            + std::to_string(defaultIntervalMinutes) + " minutes");
        minutes = defaultIntervalMinutes;
    }
    // QTimer counts in int milliseconds (about 24 days); a longer interval waits that long.
    const qint64 perMinute = std::max<qint64>(1, m_options.minute.count());
    const qint64 longest = std::numeric_limits<int>::max();
    return std::chrono::milliseconds(minutes > longest / perMinute ? longest : minutes * perMinute);
}

QCoro::Task<int> BackupManager::refreshMirror(RunFolders folders)
{
    const QString key = fromUtf8(folders.mirror);
    QPointer<BackupManager> self(this);
    m_mirrorsInQueue.insert(key);
    backup::CopyReport report;
    try {
        report = co_await runExclusive([folders, copyFile = m_options.copyFile] {
            return backup::syncCurrentSave(folders.save, folders.mirror, copyOptions(folders.backup, copyFile));
        });
    } catch (...) {
        if (self)
            self->m_mirrorsInQueue.remove(key);
        throw;
    }
    if (self)
        m_mirrorsInQueue.remove(key);
    co_return static_cast<int>(report.skipped.size());
}

QCoro::Task<> BackupManager::onMirrorTick(RunFolders folders)
{
    if (m_mirrorsInQueue.contains(fromUtf8(folders.mirror))) {
        logLine("Mirror refresh still in progress; tick skipped");
        co_return;
    }
    QPointer<BackupManager> self(this);
    int skipped = 0;
    try {
        skipped = co_await refreshMirror(folders);
    } catch (const std::exception &error) {
        // The timer keeps running; the next tick tries again.
        logLine(std::string("Error refreshing backup mirror: ") + error.what());
        co_return;
    }
    if (self)
        updateStats(skipped);
}

void BackupManager::updateStats(int skippedFiles)
{
    ++m_totalBackupsSession;
    m_lastBackupTime = m_options.clock();
    m_lastSkippedFiles = skippedFiles;
    if (m_tray)
        m_tray->setToolTip(
            QStringLiteral("Kestrane - Last backup: ") + m_lastBackupTime->toString(QStringLiteral("HH:mm:ss")));
    notify();
}

} // namespace kestrane
