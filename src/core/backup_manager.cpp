#include "core/backup_manager.h"
#include "core/backup_manager_internal.h"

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

#include <limits>
#include <map>
#include <mutex>

namespace kestrane {

std::string inBackupFolder(const std::string &backupFolder, std::string_view name)
{
    return paths::join(backupFolder, name);
}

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

// A timestamped copy, recorded for listings.
backup::CopyReport takeRecordedCopy(const std::string &save, const std::string &backupFolder, const std::string &parent,
    const std::string &timestamp, const backup::CopyOptions &options)
{
    backup::CopyReport report = backup::takeTimestampedCopy(save, parent, timestamp, options);
    backup::recordBackup(backupFolder, report.folder, { report.files, report.bytes, timestamp }, filesOf(options));
    return report;
}

QString reasonText(const std::string &what, const std::string &backupFolder)
{
    // A sentence from the copy ("The backup drive is full: ...") becomes a clause of ours.
    QString text = fromUtf8(what).trimmed();
    static const QString full = QStringLiteral("The backup drive is full");
    if (text.startsWith(full)) {
        // What the player can act on is the drive and the sizes, not the file being written.
        QString rest = text.mid(full.size());
        if (rest.startsWith(QLatin1String(" (")))
            rest.clear();
        while (rest.endsWith(QLatin1Char('.')))
            rest.chop(1);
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
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text.size() > 1 && text[0].isUpper() && text[1].isLower())
        text[0] = text[0].toLower();
    return text;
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
    // Mirror history is what may go to make room for a copy, oldest first.
    options.makeRoom = [history = inBackupFolder(backupFolder, backup::mirrorHistoryFolder),
                           &files = filesOf(options)] { return backup::removeOldestSnapshot(history, files); };
    options.keepOut = { backupFolder, inBackupFolder(backupFolder, backup::firstBootFolder),
        inBackupFolder(backupFolder, backup::manualSaveFolder), inBackupFolder(backupFolder, backup::currentSaveFolder),
        inBackupFolder(backupFolder, backup::beforeRestoreFolder),
        inBackupFolder(backupFolder, backup::mirrorHistoryFolder) };
    return options;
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
    m_queue->clear();
}

QCoro::Task<> BackupManager::repairAfterInterruption()
{
    if (!m_config->backupDirectory() && !m_config->saveDirectory())
        co_return;
    const std::string backupFolder = m_config->backupDirectory() ? toUtf8(*m_config->backupDirectory()) : "";
    const std::string saveFolder = m_config->saveDirectory() ? toUtf8(*m_config->saveDirectory()) : "";
    try {
        co_await runExclusive([backupFolder, saveFolder, timestamp = generateTimestamp(), &files = fileSystem()] {
            // Held through the restore's repair too, which may move saves into before-restore.
            std::optional<fileops::ExclusiveLock> lock;
            if (!backupFolder.empty() && backup::folderExists(backupFolder)) {
                // Another Kestrane working there owns what it left; it repairs its own.
                lock.emplace(backup::lockBackupFolder(backupFolder, std::chrono::seconds(0)));
                backup::repairBackupFolder(backupFolder, files);
            }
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
    if (!m_config->isConfigured())
        co_return ManualBackupResult { Outcome::NotConfigured, 0, 0, {} };
    const std::string save = toUtf8(*m_config->saveDirectory());
    const std::string backupFolder = toUtf8(*m_config->backupDirectory());
    const std::string timestamp = generateTimestamp();

    const auto copying = copyInProgress();
    m_isManualBackupRunning = true;
    m_manualProgress.reset();
    notify();
    backup::CopyOptions options = copyOptions(backupFolder);
    options.progress = relayProgress(this, [this](const backup::CopyProgress &progress) {
        if (!m_isManualBackupRunning)
            return; // a late figure of a copy that has ended
        m_manualProgress = progress;
        Q_EMIT manualProgressChanged();
    });
    backup::CopyReport report;
    try {
        report = co_await runExclusive([save, backupFolder, timestamp, options] {
            refuseOverlappingFolders(save, backupFolder);
            const fileops::ExclusiveLock lock = backup::lockBackupFolder(backupFolder);
            const std::string manualFolder = inBackupFolder(backupFolder, backup::manualSaveFolder);
            if (!backup::folderExists(manualFolder))
                backup::createFolderWithParents(manualFolder);
            return takeRecordedCopy(save, backupFolder, manualFolder, timestamp, options);
        });
    } catch (...) {
        if (self) {
            self->m_isManualBackupRunning = false;
            self->m_manualProgress.reset();
            self->notify();
        }
        throw;
    }
    ManualBackupResult result { Outcome::Created, static_cast<int>(report.skipped.size()),
        static_cast<int>(report.failed.size()), {} };
    if (!report.failed.empty())
        result.firstFailure = fromUtf8(report.failed.front().source + ": " + report.failed.front().reason);
    result.folder = fromUtf8(fileops::toUtf8(fileops::fromUtf8(report.folder).filename()));
    result.unsettled = !report.unsettled.empty();
    if (self) {
        m_isManualBackupRunning = false;
        m_manualProgress.reset();
        if (report.isComplete()) {
            updateStats(result.skippedFiles);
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

void BackupManager::reportCopyOutcome(const QString &what, const backup::CopyReport &report, bool keepsPrevious)
{
    // The folder keeps its name on the disk; that name is what the player can look for.
    const QString place
        = what == QLatin1String("mirror") ? QStringLiteral("current-save") : QStringLiteral("the ") + what;
    if (!report.unsettled.empty())
        reportRunProblem(what + QStringLiteral("-unsettled"),
            QStringLiteral("The saves kept changing while Kestrane copied them into %1, so it holds no single "
                           "moment of them. It is kept but not counted; the next copy tries again.")
                .arg(place));
    if (!report.failed.empty()) {
        const qsizetype count = static_cast<qsizetype>(report.failed.size());
        const QString files
            = count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(QLocale().toString(count));
        QString message
            = QStringLiteral("Kestrane could not copy %1 into %2 (%3: %4).")
                  .arg(files, place, fromUtf8(report.failed.front().source), reasonText(report.failed.front().reason));
        message += keepsPrevious ? QStringLiteral(" Their previous copies are kept; this refresh is not counted.")
                                 : QStringLiteral(" This backup is not counted; earlier backups are kept.");
        reportRunProblem(what + QStringLiteral("-failed"), message);
    }
    if (!report.skipped.empty()) {
        // The game holds its files open while it plays: nothing is wrong, and the previous
        // copy serves. A log line here; the dashboard shows a small note.
        const bool one = report.skipped.size() == 1;
        logLine((one ? std::string("1 file in use was") : std::to_string(report.skipped.size()) + " files in use were")
            + " not copied into " + toUtf8(place)
            + (keepsPrevious ? (one ? "; its previous copy is kept" : "; their previous copies are kept") : ""));
    }
}

void BackupManager::reportRunProblem(const QString &kind, const QString &message, bool isFailure)
{
    // A failing tick every minute must not flood the desktop, nor the dashboard afterwards.
    const bool isNew = !m_notifiedKinds.contains(kind);
    if (isNew)
        m_runProblems.append(message);
    if (isFailure) {
        m_lastFailureTime = m_options.clock();
        m_lastFailure = message;
        if (!m_runHasGoodCopy)
            m_isUnprotected = true;
        updateToolTip();
    }
    if (isNew) {
        m_notifiedKinds.insert(kind);
        if (m_tray)
            m_tray->showMessage(QStringLiteral("Kestrane"), message);
    }
    notify();
}

void BackupManager::updateStats(int skippedFiles)
{
    ++m_totalBackupsSession;
    m_lastBackupTime = m_options.clock();
    m_lastSkippedFiles = skippedFiles;
    m_lastFailureTime.reset();
    m_lastFailure.clear();
    m_runHasGoodCopy = true;
    m_isUnprotected = false;
    updateToolTip();
    notify();
}

void BackupManager::updateToolTip()
{
    if (!m_tray)
        return;
    // Until the first backup or failure the tooltip is the one the tray was given at start.
    if (!m_lastBackupTime && !m_lastFailureTime && m_copiesInProgress == 0)
        return;
    const auto time = [](const QDateTime &at) { return at.toString(QStringLiteral("HH:mm:ss")); };
    QString text = QStringLiteral("Kestrane - ");
    if (m_copiesInProgress > 0)
        text += QStringLiteral("Backing up\u2026");
    if (m_lastBackupTime) {
        if (m_copiesInProgress > 0)
            text += QStringLiteral(" \u00b7 ");
        text += QStringLiteral("Last backup: ") + time(*m_lastBackupTime);
    }
    if (m_lastFailureTime) {
        // The good copy stays in view beside the failure, in the words the tray used; a run
        // that no copy protects yet says so first.
        const bool before = m_lastBackupTime || m_copiesInProgress > 0;
        if (m_isUnprotected)
            text
                += (before ? QStringLiteral(" \u00b7 ") : QString()) + QStringLiteral("Unprotected: backup failed at ");
        else
            text += before ? QStringLiteral(" \u00b7 failed at ") : QStringLiteral("Last backup failed: ");
        text += time(*m_lastFailureTime);
        if (!m_lastFailure.isEmpty())
            text += QLatin1Char('\n') + m_lastFailure;
    }
    m_tray->setToolTip(text);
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
