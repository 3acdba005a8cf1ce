#include "core/backup_manager.h"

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
namespace {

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
    backup::recordBackup(backupFolder, report.folder, { report.files, report.bytes, timestamp });
    return report;
}

// The time of the mirror's content, which names it when the history keeps it.
std::string mirrorTimestamp(const std::string &backupFolder, const std::string &mirror)
{
    if (const auto record = backup::recordedBackup(backupFolder, mirror)) {
        if (backup::isFinishedBackupName(backup::timestampedFolderName(record->timestamp)))
            return record->timestamp;
    }
    // No record to trust (a lost catalog, an older Kestrane): it was made when last written.
    const QDateTime written = QFileInfo(fromUtf8(mirror)).lastModified();
    const QDate date = written.date();
    const QTime time = written.time();
    return formatTimestamp({ date.year(), date.month(), date.day(), time.hour(), time.minute(), time.second() });
}

} // namespace

struct BackupManager::LinkProbes {
    std::mutex mutex;
    std::map<std::string, bool> byFolder;

    // Asks the drive once per folder; a probe that gets no answer (a full drive) is asked
    // again next time, and meanwhile links are tried, a failed one turning them off.
    bool linksWork(const std::string &folder, const backup::FileCopier &linkFile)
    {
        const std::lock_guard lock(mutex);
        if (const auto known = byFolder.find(folder); known != byFolder.end())
            return known->second;
        const std::optional<bool> answer = backup::canLinkFiles(folder, linkFile);
        if (!answer)
            return true;
        byFolder[folder] = *answer;
        return *answer;
    }
};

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
    options.copyFile = m_options.copyFile;
    options.checkSpace = m_options.checkSpace;
    options.stop = &m_stopping;
    options.linkFile = m_options.linkFile;
    // Mirror history is what may go to make room for a copy, oldest first.
    options.makeRoom = [history = inBackupFolder(backupFolder, backup::mirrorHistoryFolder)] {
        return backup::removeOldestSnapshot(history);
    };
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
        co_await runExclusive([backupFolder, saveFolder, timestamp = generateTimestamp()] {
            // Held through the restore's repair too, which may move saves into before-restore.
            std::optional<fileops::ExclusiveLock> lock;
            if (!backupFolder.empty() && backup::folderExists(backupFolder)) {
                // Another Kestrane working there owns what it left; it repairs its own.
                lock.emplace(backup::lockBackupFolder(backupFolder, std::chrono::seconds(0)));
                backup::repairBackupFolder(backupFolder);
            }
            if (!saveFolder.empty())
                recoverInterruptedRestore(saveFolder, backupFolder, timestamp);
        });
    } catch (const std::exception &error) {
        logLine(std::string("Could not repair an interrupted backup: ") + error.what());
    }
}

QCoro::Task<> BackupManager::startWatchingAndTakeFirstBackup()
{
    if (m_isWatching || m_isStarting)
        co_return;
    QPointer<BackupManager> self(this);
    {
        // Looked for on a worker (a sleeping drive), while this start holds the place of the run.
        m_isStarting = true;
        const quint64 before = m_runGeneration;
        co_await m_config->checkPaths();
        if (!self)
            co_return;
        m_isStarting = false;
        if (!m_config->isConfigured() || before != m_runGeneration)
            co_return;
    }
    const RunFolders folders { toUtf8(*m_config->saveDirectory()), toUtf8(*m_config->backupDirectory()),
        inBackupFolder(toUtf8(*m_config->backupDirectory()), backup::currentSaveFolder) };
    const std::string launchFolder = inBackupFolder(folders.backup, backup::firstBootFolder);
    const bool copyOnLaunch = m_config->backupOnLaunch();
    const std::chrono::milliseconds period = intervalPeriod();
    const quint64 generation = m_runGeneration;

    const auto copying = copyInProgress();
    m_isStarting = true;
    m_runProblems.clear();
    m_notifiedKinds.clear();
    m_loggedInPlaceRefresh = false;
    m_historyOff = false;
    m_runHasGoodCopy = false;
    m_isUnprotected = false;
    // Nothing here ends the run: a copy that fails or is refused is told, and the ticks try
    // again for as long as the game runs. The launch copy and the first refresh each get
    // their chance, so that either one protects the run.
    std::optional<std::string> launchError;
    std::optional<std::string> mirrorError;
    try {
        co_await runExclusive([launchFolder, mirror = folders.mirror, folders] {
            refuseOverlappingFolders(folders.save, folders.backup);
            for (const std::string &folder : { launchFolder, mirror })
                if (!backup::folderExists(folder))
                    backup::createFolderWithParents(folder);
        });
    } catch (const std::exception &error) {
        // The copies below meet the same obstacle and say so.
        logLine(std::string("Could not create the backup folders: ") + error.what());
    }
    if (!self)
        co_return;
    if (copyOnLaunch) {
        try {
            const std::string timestamp = generateTimestamp();
            const backup::CopyReport report
                = co_await runExclusive([folders, launchFolder, timestamp, options = copyOptions(folders.backup)] {
                      refuseOverlappingFolders(folders.save, folders.backup);
                      const fileops::ExclusiveLock lock = backup::lockBackupFolder(folders.backup);
                      return takeRecordedCopy(folders.save, folders.backup, launchFolder, timestamp, options);
                  });
            if (!self)
                co_return;
            if (report.isComplete())
                updateStats(static_cast<int>(report.skipped.size()));
            else
                logIncomplete("Launch backup", report);
            reportCopyOutcome(QStringLiteral("launch backup"), report, false);
        } catch (const std::exception &error) {
            if (!self)
                co_return;
            logLine(std::string("Error taking the launch backup: ") + error.what());
            launchError = error.what();
        }
    }
    try {
        const backup::CopyReport mirrorReport = co_await refreshMirror(folders, false);
        if (!self)
            co_return;
        if (mirrorReport.isComplete()) {
            m_runHasGoodCopy = true;
            m_isUnprotected = false;
        }
        reportCopyOutcome(QStringLiteral("mirror"), mirrorReport, true);
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        logLine(std::string("Error refreshing backup mirror: ") + error.what());
        mirrorError = error.what();
    }
    m_isStarting = false;
    if (generation != m_runGeneration)
        co_return; // stopped while starting
    if (m_stopping)
        co_return; // the program is ending

    m_isWatching = true;
    reportStartFailures(launchError, mirrorError, period, folders.backup);
    notify();
    m_syncTimer = new QTimer(this);
    m_syncTimer->setInterval(period);
    connect(m_syncTimer, &QTimer::timeout, this, [this, folders] { onMirrorTick(folders); });
    m_syncTimer->start();
}

void BackupManager::reportStartFailures(const std::optional<std::string> &launchError,
    const std::optional<std::string> &mirrorError, std::chrono::milliseconds period, const std::string &backupFolder)
{
    if (mirrorError && !m_runHasGoodCopy) {
        // One message for the run, under the kind the ticks use, so a tick that fails the same
        // way is not told again.
        const qint64 minutes = std::max<qint64>(1, period / std::max(m_options.minute, std::chrono::milliseconds(1)));
        const QString every
            = minutes == 1 ? QStringLiteral("every minute") : QStringLiteral("every %1 minutes").arg(minutes);
        reportRunProblem(QStringLiteral("mirror"),
            QStringLiteral("The game is running, but Kestrane could not back it up: %1. It tries again %2.")
                .arg(reasonText(*mirrorError, backupFolder), every));
    } else if (mirrorError) {
        reportRunProblem(QStringLiteral("mirror"),
            QStringLiteral("Kestrane could not update current-save: %1. The previous current-save is kept.")
                .arg(reasonText(*mirrorError, backupFolder)));
    }
    if (launchError && !mirrorError) {
        reportRunProblem(QStringLiteral("launch backup"),
            QStringLiteral("Kestrane could not take the launch backup: %1. The mirror holds the saves as they were "
                           "at launch.")
                .arg(reasonText(*launchError, backupFolder)));
    }
}

void BackupManager::stopWatching()
{
    if (m_syncTimer) {
        m_syncTimer->stop();
        m_syncTimer->deleteLater();
        m_syncTimer = nullptr;
    }
    m_isWatching = false;
    m_isUnprotected = false;
    ++m_runGeneration;
    notify();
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

std::optional<std::chrono::milliseconds> BackupManager::mirrorPeriod() const
{
    if (!m_syncTimer)
        return std::nullopt;
    return m_syncTimer->intervalAsDuration();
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

QCoro::Task<backup::CopyReport> BackupManager::refreshMirror(RunFolders folders, bool linkUnchanged)
{
    const QString key = fromUtf8(folders.mirror);
    QPointer<BackupManager> self(this);
    const auto copying = copyInProgress();
    m_mirrorsInQueue.insert(key);
    backup::CopyReport report;
    try {
        const bool historyOff = m_historyOff;
        report = co_await runExclusive([folders, options = copyOptions(folders.backup), linkUnchanged, historyOff,
                                           probes = m_linkProbes, timestamp = generateTimestamp()]() mutable {
            refuseOverlappingFolders(folders.save, folders.backup);
            const fileops::ExclusiveLock lock = backup::lockBackupFolder(folders.backup);
            // Where files cannot be linked nothing is shared, and each snapshot would cost a
            // whole copy of the saves: no history there.
            const bool links = probes->linksWork(folders.backup, options.linkFile);
            // The first refresh of a run copies everything; ticks share what has not changed.
            // Every refresh keeps the mirror it replaces, the first of a run included: that one
            // holds the saves as the last run left them.
            options.linkUnchanged = linkUnchanged && links;
            const bool keepHistory = links && !historyOff;
            // An empty mirror (the folder a first run makes) is no state of the saves to keep.
            std::error_code error;
            if (keepHistory && backup::folderExists(folders.mirror)
                && !std::filesystem::is_empty(fileops::fromUtf8(folders.mirror), error) && !error)
                options.historyName = backup::timestampedFolderName(mirrorTimestamp(folders.backup, folders.mirror));
            backup::CopyReport done = backup::syncCurrentSave(folders.save, folders.mirror, options);
            done.linksFailed = done.linksFailed || !links;
            if (done.sourceMissing)
                return done;
            const std::uint64_t saveBytes = done.bytes + done.linkedBytes;
            backup::recordBackup(
                folders.backup, folders.mirror, { done.files + done.linkedFiles, saveBytes, timestamp });
            if (keepHistory)
                backup::pruneHistory(inBackupFolder(folders.backup, backup::mirrorHistoryFolder), folders.mirror,
                    timestamp, 3 * saveBytes, saveBytes);
            return done;
        });
    } catch (...) {
        if (self)
            self->m_mirrorsInQueue.remove(key);
        throw;
    }
    if (!self)
        co_return report;
    m_mirrorsInQueue.remove(key);
    if (report.linksFailed && !m_historyOff) {
        // Without links every snapshot would cost a whole copy.
        logLine("Mirror history is off for this run: the backup drive cannot link files");
        m_historyOff = true;
    }
    co_return report;
}

QCoro::Task<> BackupManager::onMirrorTick(RunFolders folders)
{
    if (m_mirrorsInQueue.contains(fromUtf8(folders.mirror))) {
        logLine("Mirror refresh still in progress; tick skipped");
        co_return;
    }
    QPointer<BackupManager> self(this);
    backup::CopyReport report;
    try {
        report = co_await refreshMirror(folders, true);
    } catch (const std::exception &error) {
        // The timer keeps running; the next tick tries again.
        logLine(std::string("Error refreshing backup mirror: ") + error.what());
        if (self && !m_stopping)
            reportRunProblem(QStringLiteral("mirror"),
                QStringLiteral("Kestrane could not update current-save: %1. The previous current-save is kept.")
                    .arg(reasonText(error.what(), folders.backup)));
        co_return;
    }
    if (!self)
        co_return;
    if (report.sourceMissing) {
        // logged by the refresh; copying nothing is no backup
        reportRunProblem(QStringLiteral("mirror-source"),
            QStringLiteral("Kestrane could not update current-save: the save folder %1 cannot be found. The "
                           "previous current-save is kept. Connect its drive, or restore a backup from the Backups "
                           "page.")
                .arg(fromUtf8(folders.save)));
        co_return;
    }
    if (report.refreshedInPlace && !m_loggedInPlaceRefresh) {
        logLine("Mirror folder is in use; refreshed in place");
        m_loggedInPlaceRefresh = true;
    }
    if (!report.isComplete())
        logIncomplete("Mirror refresh", report);
    else
        updateStats(static_cast<int>(report.skipped.size()));
    reportCopyOutcome(QStringLiteral("mirror"), report, true);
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
