#include "core/backup_manager.h"
#include "core/backup_manager_internal.h"

#include "base/backup_failure.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/path_rules.h"
#include "base/restore.h"
#include "base/text_rules.h"
#include "base/timestamp.h"
#include "core/config_manager.h"
#include "core/progress_relay.h"
#include "core/qt_log.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QStorageInfo>
#include <QSysInfo>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace kestrane {

// Entries the copy could not take are logged one by one by the copy; this says what they
// mean for the backup as a whole.
void logIncomplete(const char *what, const backup::CopyReport &report)
{
    if (!report.unsettled.empty())
        logLine(std::string(what) + " is not counted: the saves kept changing while they were copied");
    if (!report.failed.empty())
        logLine(std::string(what) + " is incomplete, not counted: " + std::to_string(report.failed.size())
            + " entries could not be copied");
}

// A timestamped copy, recorded for listings; mirror history is what may go to make room.
backup::CopyReport takeRecordedCopy(const backup::LockedBackupFolder &locked, backup::CopyKind kind,
    const std::string &save, const std::string &timestamp, const backup::CopyOptions &options)
{
    backup::CopyReport report = backup::takeTimestampedCopy(locked, kind, save, timestamp, options);
    backup::recordBackup(locked, report.folder, { report.files, report.bytes, timestamp });
    return report;
}

QString ManualBackupResult::place() const
{
    if (folder.isEmpty())
        return {};
    return QDir::toNativeSeparators(
        fromUtf8(backup::BackupFolder::relativeName(backup::CopyKind::Manual, toUtf8(folder))));
}

std::string thisMachineName()
{
    QString name = QSysInfo::machineHostName();
    if (name.isEmpty())
        name = qEnvironmentVariable("COMPUTERNAME");
    return toUtf8(name.isEmpty() ? QStringLiteral("this PC") : name);
}

std::string thisAccountName()
{
    // As the single-instance key reads it, so that each account (and each test) is its own.
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty())
        user = qEnvironmentVariable("USER");
    return toUtf8(user.isEmpty() ? QStringLiteral("this account") : user);
}

Failure failureOf(const std::exception &error)
{
    Failure failure { backup::BackupFailure::Reason::Other, error.what(), std::nullopt };
    if (const auto *backupFailure = dynamic_cast<const backup::BackupFailure *>(&error)) {
        failure.reason = backupFailure->reason();
        failure.shortfall = backupFailure->shortfall();
    }
    return failure;
}

QString reasonText(const Failure &failure, const std::string &backupFolder)
{
    if (failure.reason == backup::BackupFailure::Reason::OutOfSpace) {
        // What the player can act on is the drive and the sizes, not the file being written.
        QString rest;
        if (failure.shortfall) {
            // "1.7 MB needed, 1.7 MB free" would read as if it fitted.
            const auto [needed, available]
                = backup::formatByteSizesApart(failure.shortfall->needed, failure.shortfall->available);
            rest = QStringLiteral(": %1 needed, %2 free").arg(fromUtf8(needed), fromUtf8(available));
        }
        QString drive;
        if (!backupFolder.empty()) {
            const QStorageInfo storage(fromUtf8(backupFolder));
            drive = QDir::toNativeSeparators(storage.rootPath());
            if (drive.size() > 1 && (drive.endsWith(QLatin1Char('\\')) || drive.endsWith(QLatin1Char('/'))))
                drive.chop(1);
            if (drive == QLatin1String("/"))
                drive.clear();
        }
        return QStringLiteral("the backup drive %1is full%2. Free up space or choose another backup folder in Settings")
            .arg(drive.isEmpty() ? QString() : drive + QLatin1Char(' '), rest);
    }
    return reasonText(failure.text);
}

QString reasonText(const std::string &what)
{
    QString text = fromUtf8(what).trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text.size() > 1 && text[0].isUpper() && text[1].isLower())
        text[0] = text[0].toLower();
    return text;
}

QString failedEntryText(const std::string &path, const std::string &reason)
{
    const QString file = QDir::toNativeSeparators(fromUtf8(path));
    if (reason == backup::notAllowedReason)
        return QStringLiteral("Kestrane is not allowed to read %1: check the file's permissions").arg(file);
    return QStringLiteral("%1: %2").arg(file, reasonText(reason));
}

void refuseOverlappingFolders(const std::string &saveFolder, const std::string &backupFolder)
{
    namespace fs = std::filesystem;
    // Links and "..": compared as the disk resolves them, each with a final separator so
    // that "Saves" does not contain "Saves2".
    const auto resolved = [](const std::string &folder) {
        std::error_code error;
        fs::path path = fs::weakly_canonical(fileops::fromUtf8(folder), error);
        if (error)
            path = fs::absolute(fileops::fromUtf8(folder)).lexically_normal();
        std::string out = fileops::toUtf8(path.make_preferred());
        if (out.empty() || !paths::isSeparator(out.back()))
            out += paths::nativeStyle == paths::Style::Windows ? '\\' : '/';
        if (paths::nativeStyle == paths::Style::Windows)
            out = text::toLowerAscii(out);
        return out;
    };
    const std::string saves = resolved(saveFolder);
    const std::string backups = resolved(backupFolder);
    if (backups == saves)
        throw std::runtime_error("The backup folder " + backupFolder
            + " is the save folder itself: choose a backup folder outside it in Settings");
    if (backups.rfind(saves, 0) == 0)
        throw std::runtime_error("The backup folder " + backupFolder + " is inside the save folder " + saveFolder
            + ": choose a backup folder outside it in Settings");
    if (saves.rfind(backups, 0) == 0)
        throw std::runtime_error("The save folder " + saveFolder + " is inside the backup folder " + backupFolder
            + ": choose a backup folder outside it in Settings");
}

// Whatever the save folder holds, a copy never descends into the backup tree.
backup::CopyOptions BackupManager::copyOptions(const std::string &backupFolder) const
{
    backup::CopyOptions options;
    options.files = m_options.files.get();
    options.checkSpace = m_options.checkSpace;
    options.stop = &m_stopping;
    options.keepOut = backup::BackupFolder(backupFolder).keepOut();
    // Which earlier copy a new one may share files with is a matter of days: the app's clock.
    options.now = std::time_t(m_options.clock().toSecsSinceEpoch());
    return options;
}

std::optional<backup::LockedBackupFolder> BackupManager::lockFor(
    const LockRequest &request, const backup::FileSystem &files, bool ifPresent)
{
    if (ifPresent && (request.backupFolder.empty() || !backup::folderExists(request.backupFolder)))
        return std::nullopt;
    if (!request.saveFolder.empty())
        refuseOverlappingFolders(request.saveFolder, request.backupFolder);
    return backup::lockBackupFolder(backup::BackupFolder(request.backupFolder, files), request.wait);
}

BackupManager::BackupManager(ConfigManager *config, BackupManagerOptions options, QObject *parent)
    : ObservableModel(parent)
    , m_config(config)
    , m_options(std::move(options))
    , m_queue(std::make_unique<QThreadPool>())
    , m_linkProbes(std::make_shared<LinkProbes>())
{
    m_queue->setMaxThreadCount(1);
    // Copies run while the game plays; they should yield to it and to the window.
    m_queue->setThreadPriority(QThread::LowPriority);
}

BackupManager::~BackupManager()
{
    stopAllWork();
    m_queue->waitForDone();
}

void BackupManager::stopAllWork()
{
    // The program ends at once: the copy under way stops at its next file and leaves only a
    // work folder, which the next start removes; copies still queued never begin.
    m_stopping = true;
    if (m_manualCancel)
        m_manualCancel->store(true);
    if (m_selfCheckStop)
        m_selfCheckStop->store(true);
    m_queue->clear();
}

void BackupManager::cancelManualBackup()
{
    if (m_manualCancel)
        m_manualCancel->store(true);
}

QCoro::Task<> BackupManager::repairAfterInterruption()
{
    if (!m_config->backupDirectory() && !m_config->saveDirectory())
        co_return;
    const std::string backupFolder = m_config->backupDirectory() ? toUtf8(*m_config->backupDirectory()) : "";
    const std::string saveFolder = m_config->saveDirectory() ? toUtf8(*m_config->saveDirectory()) : "";
    try {
        // Another Kestrane working there owns what it left; it repairs its own. The lock is held
        // through the restore's repair too, which may move saves into before-restore.
        co_await runLockedIfPresent({ backupFolder, std::chrono::seconds(0), {} },
            [backupFolder, saveFolder, timestamp = generateTimestamp(), &files = fileSystem()](
                const backup::LockedBackupFolder *locked) {
                if (locked)
                    backup::repairBackupFolder(*locked);
                if (!saveFolder.empty())
                    recoverInterruptedRestore(saveFolder, backupFolder, timestamp, files);
            });
    } catch (const std::exception &error) {
        logLine(std::string("Could not repair an interrupted backup: ") + error.what());
    }
}

QCoro::Task<ManualBackupResult> BackupManager::takeManualBackup()
{
    using Outcome = ManualBackupResult::Outcome;
    if (m_isManualBackupRunning)
        co_return ManualBackupResult { Outcome::AlreadyRunning, 0, 0, {} };
    QPointer<BackupManager> self(this);
    // Looked for on a worker (a sleeping drive); meanwhile this backup counts as running.
    m_isManualBackupRunning = true;
    co_await m_config->checkPaths();
    if (!self)
        co_return ManualBackupResult { Outcome::NotConfigured, 0, 0, {} };
    m_isManualBackupRunning = false;
    // The game file is not needed to copy its saves.
    if (!m_config->canBackUp())
        co_return ManualBackupResult { Outcome::NotConfigured, 0, 0, {} };
    const std::string save = toUtf8(*m_config->saveDirectory());
    const std::string backupFolder = toUtf8(*m_config->backupDirectory());
    const std::string timestamp = generateTimestamp();

    const auto copying = copyInProgress();
    const quint64 copy = ++m_copiesBegun;
    m_isManualBackupRunning = true;
    m_manualProgress.reset();
    notify();
    backup::CopyOptions options = copyOptions(backupFolder);
    const auto cancel = std::make_shared<std::atomic<bool>>(m_stopping.load());
    m_manualCancel = cancel;
    options.stop = cancel.get();
    options.progress = relayProgress(this, [this](const backup::CopyProgress &progress) {
        if (!m_isManualBackupRunning)
            return; // a late figure of a copy that has ended
        m_manualProgress = progress;
        Q_EMIT manualProgressChanged();
    });
    backup::CopyReport report;
    try {
        report = co_await runLocked({ backupFolder, std::chrono::seconds(10), save },
            [save, timestamp, options, cancel, policy = m_config->keepPolicy()](
                const backup::LockedBackupFolder &locked) mutable {
                const std::string manualFolder = locked.folder().copies(backup::CopyKind::Manual);
                if (!backup::folderExists(manualFolder))
                    backup::createFolderWithParents(manualFolder);
                // Mirror history, then the launch copies the keep policy lets go, make room.
                const PolicyRoom room(locked, policy, timestamp, false);
                options.roomMaker = &room;
                backup::CopyReport done = takeRecordedCopy(locked, backup::CopyKind::Manual, save, timestamp, options);
                if (done.isComplete())
                    applyKeepPolicy(locked, policy, timestamp, done.folder);
                return done;
            });
    } catch (const backup::BackupFailure &failure) {
        if (self) {
            self->m_isManualBackupRunning = false;
            self->m_manualProgress.reset();
            self->m_manualCancel.reset();
            self->notify();
        }
        // Stopped by the player, not by an exit: an answer, not a failure.
        if (failure.reason() == backup::BackupFailure::Reason::Stopped && self && !self->m_stopping)
            co_return ManualBackupResult { Outcome::Cancelled, 0, 0, {} };
        throw;
    } catch (...) {
        if (self) {
            self->m_isManualBackupRunning = false;
            self->m_manualProgress.reset();
            self->m_manualCancel.reset();
            self->notify();
        }
        throw;
    }
    if (self) {
        m_manualCancel.reset();
        requestSelfCheck();
    }
    ManualBackupResult result { Outcome::Created, static_cast<int>(report.skipped.size()),
        static_cast<int>(report.failed.size()), {} };
    if (!report.failed.empty())
        result.firstFailure = failedEntryText(report.failed.front().source, report.failed.front().reason);
    result.folder = fromUtf8(fileops::toUtf8(fileops::fromUtf8(report.folder).filename()));
    result.unsettled = !report.unsettled.empty();
    result.removedForRoom = static_cast<int>(report.roomMade.size());
    if (self) {
        m_isManualBackupRunning = false;
        m_manualProgress.reset();
        if (report.isComplete()) {
            updateStats(result.skippedFiles, copy);
            warnBeforeTheDriveFills(this, backupFolder, report.bytes + report.linkedBytes);
            Q_EMIT copyCounted(fromUtf8(report.folder));
        } else {
            logIncomplete("Manual backup", report);
            notify();
        }
    }
    co_return result;
}

QVariant BackupManager::lastFailureTimeValue() const
{
    return m_lastFailureTime ? QVariant(*m_lastFailureTime) : QVariant();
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

std::shared_ptr<void> BackupManager::copyInProgress()
{
    ++m_copiesInProgress;
    updateToolTip();
    QPointer<BackupManager> self(this);
    return std::shared_ptr<void>(nullptr, [self](void *) {
        if (!self)
            return;
        --self->m_copiesInProgress;
        self->updateToolTip();
    });
}

} // namespace kestrane
