// A game run's backups: the launch copy and the first mirror at its start, a refresh on
// every tick, and the end of the run.

#include "core/backup_manager.h"
#include "core/backup_manager_internal.h"

#include "base/background_io.h"
#include "base/backup_manifest.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/linked_copy.h"
#include "base/path_rules.h"
#include "base/restore.h"
#include "base/text_rules.h"
#include "base/timestamp.h"
#include "base/verify_record.h"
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
        if (!m_config->canBackUp() || before != m_runGeneration)
            co_return;
    }
    const backup::BackupFolder layout(toUtf8(*m_config->backupDirectory()));
    const RunFolders folders { toUtf8(*m_config->saveDirectory()), layout.root(), layout.mirror() };
    const std::string launchFolder = layout.copies(backup::CopyKind::Launch);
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
    std::optional<Failure> launchError;
    std::optional<Failure> mirrorError;
    try {
        co_await runLocked(
            lockOfRun(folders), [launchFolder, mirror = folders.mirror](const backup::LockedBackupFolder &) {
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
    std::string launchCopy;
    if (copyOnLaunch) {
        try {
            const std::string timestamp = generateTimestamp();
            const quint64 copy = ++m_copiesBegun;
            const backup::CopyReport report = co_await runLocked(lockOfRun(folders),
                [folders, timestamp, options = copyOptions(folders.backup), policy = m_config->keepPolicy()](
                    const backup::LockedBackupFolder &locked) mutable {
                    // What this copy will push out of the policy may go first to make room for it.
                    const PolicyRoom room(locked, policy, timestamp, true);
                    options.roomMaker = &room;
                    backup::CopyReport done
                        = takeRecordedCopy(locked, backup::CopyKind::Launch, folders.save, timestamp, options);
                    if (done.isComplete())
                        applyKeepPolicy(locked, policy, timestamp, done.folder);
                    return done;
                });
            if (!self)
                co_return;
            requestSelfCheck();
            if (report.isComplete()) {
                launchCopy = report.folder;
                updateStats(static_cast<int>(report.skipped.size()), copy);
                warnBeforeTheDriveFills(this, folders.backup, report.bytes + report.linkedBytes);
                Q_EMIT copyCounted(fromUtf8(report.folder));
            } else {
                logIncomplete("Launch backup", report);
            }
            reportCopyOutcome(QStringLiteral("launch backup"), report, false);
        } catch (const std::exception &error) {
            if (!self)
                co_return;
            logLine(std::string("Error taking the launch backup: ") + error.what());
            launchError = failureOf(error);
        }
    }
    try {
        const backup::CopyReport mirrorReport
            = co_await refreshMirror(folders, false, m_options.selfCheck ? launchCopy : std::string());
        if (!self)
            co_return;
        if (mirrorReport.isComplete()) {
            m_runHasGoodCopy = true;
            m_isUnprotected = false;
        }
        reportCopyOutcome(QStringLiteral("mirror"), mirrorReport, true);
        reportOtherOwner(mirrorReport, folders.save);
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        logLine(std::string("Error refreshing backup mirror: ") + error.what());
        mirrorError = failureOf(error);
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

void BackupManager::reportStartFailures(const std::optional<Failure> &launchError,
    const std::optional<Failure> &mirrorError, std::chrono::milliseconds period, const std::string &backupFolder)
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
            QStringLiteral("Kestrane could not update the latest mirror: %1. The previous mirror is kept.")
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

std::optional<std::chrono::milliseconds> BackupManager::mirrorPeriod() const
{
    if (!m_syncTimer)
        return std::nullopt;
    return m_syncTimer->intervalAsDuration();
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

namespace {

// A first mirror with nothing to share its files with (a new backup folder, a lost mirror)
// would be a whole second copy of the saves beside the launch copy just taken: that copy is
// read back first, as the idle self-check would read it, so the mirror can share with it.
// Reading costs far less than writing the saves again; a copy that does not read back intact
// is left for the self-check, which tells the player.
void readBackToShare(
    const backup::LockedBackupFolder &locked, const std::string &mirror, const std::string &launchCopy, std::time_t now)
{
    std::error_code error;
    if (std::filesystem::is_regular_file(manifest::manifestPathOf(fileops::fromUtf8(mirror)), error)
        || backup::newestTrustedCopy(locked.folder(), now))
        return;
    const std::filesystem::path copy = fileops::fromUtf8(launchCopy);
    try {
        const os::BackgroundIo background;
        if (manifest::checkBackup(copy).state == manifest::BackupCheck::State::Intact)
            backup::recordVerify(locked, copy, { now, true });
    } catch (const std::exception &failure) {
        logLine("Could not read back the launch copy: " + std::string(failure.what()));
    }
}

} // namespace

QCoro::Task<backup::CopyReport> BackupManager::refreshMirror(
    RunFolders folders, bool linkUnchanged, std::string launchCopy)
{
    const QString key = fromUtf8(folders.mirror);
    QPointer<BackupManager> self(this);
    const auto copying = copyInProgress();
    m_mirrorsInQueue.insert(key);
    backup::CopyReport report;
    try {
        const bool historyOff = m_historyOff;
        // The age rule counts time by the ticks it sees, in minutes of the setting.
        const std::time_t interval
            = 60 * std::max<qint64>(1, intervalPeriod() / std::max(m_options.minute, std::chrono::milliseconds(1)));
        backup::CopyOptions ownOptions = copyOptions(folders.backup);
        ownOptions.owner = backup::MirrorOwner { m_options.machine, m_options.account, folders.save };
        auto refresh = [folders, options = std::move(ownOptions), linkUnchanged, historyOff, probes = m_linkProbes,
                           timestamp = generateTimestamp(), keptAt = std::time_t(m_options.clock().toSecsSinceEpoch()),
                           interval, policy = m_config->keepPolicy(),
                           launchCopy = std::move(launchCopy)](const backup::LockedBackupFolder &locked) mutable {
            const PolicyRoom room(locked, policy, timestamp, false);
            options.roomMaker = &room;
            // Where files cannot be linked nothing is shared, and each snapshot would cost a
            // whole copy of the saves: no history there.
            const bool links = probes->linksWork(locked);
            // Ticks share what kept its size and time; the first refresh of a run only what
            // reads to the checksum it was listed with, so a change that kept both never
            // outlives a run. Every refresh keeps the mirror it replaces, the first of a run
            // included: that one holds the saves as the last run left them, for what changed.
            options.linkUnchanged = linkUnchanged && links;
            options.linkVerified = links;
            const bool keepHistory = links && !historyOff;
            // An empty mirror (the folder a first run makes) is no state of the saves to keep.
            std::error_code error;
            if (keepHistory && backup::folderExists(folders.mirror)
                && !std::filesystem::is_empty(fileops::fromUtf8(folders.mirror), error) && !error)
                options.historyName = backup::timestampedFolderName(mirrorTimestamp(folders.backup, folders.mirror));
            options.keptAt = keptAt;
            if (links && !linkUnchanged && !launchCopy.empty())
                readBackToShare(locked, folders.mirror, launchCopy, keptAt);
            backup::CopyReport done = backup::syncCurrentSave(locked, folders.save, options);
            done.linksFailed = done.linksFailed || !links;
            if (done.otherOwner)
                backup::thinOwnedSnapshots(locked, timestamp, interval);
            if (done.sourceMissing)
                return done;
            const std::uint64_t saveBytes = done.bytes + done.linkedBytes;
            backup::recordBackup(locked, folders.mirror, { done.files + done.linkedFiles, saveBytes, timestamp });
            if (keepHistory) {
                // Saves a game cut short are no measure of what the history may hold.
                const std::uint64_t largest = backup::noteSavesSize(locked, timestamp, saveBytes);
                if (!done.snapshot.empty()) {
                    if (const auto damage = backup::savesDamage(done.snapshot, folders.mirror)) {
                        backup::keepAsBeforeDamage(locked, done.snapshot, *damage);
                        done.savesDamage = *damage;
                        logLine("The saves look damaged (" + *damage + "); kept out of thinning: " + done.snapshot);
                    }
                }
                backup::pruneHistory(locked, timestamp, { 3 * largest, largest, done.snapshot, interval });
            }
            // A tick is a counted copy too: safety copies come of age between launches.
            if (linkUnchanged && done.isComplete())
                applyKeepPolicy(locked, policy, timestamp, {});
            return done;
        };
        report = co_await runLocked(lockOfRun(folders), std::move(refresh));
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
    const quint64 copy = ++m_copiesBegun;
    backup::CopyReport report;
    try {
        report = co_await refreshMirror(folders, true);
    } catch (const std::exception &error) {
        // The timer keeps running; the next tick tries again.
        logLine(std::string("Error refreshing backup mirror: ") + error.what());
        if (self && !m_stopping)
            reportRunProblem(QStringLiteral("mirror"),
                QStringLiteral("Kestrane could not update the latest mirror: %1. The previous mirror is kept.")
                    .arg(reasonText(failureOf(error), folders.backup)));
        co_return;
    }
    if (!self)
        co_return;
    if (report.sourceMissing) {
        // logged by the refresh; copying nothing is no backup
        reportRunProblem(QStringLiteral("mirror-source"),
            QStringLiteral("Kestrane could not update the latest mirror: the save folder %1 cannot be found. The "
                           "previous mirror is kept. Connect its drive, or restore a backup from the Backups page.")
                .arg(fromUtf8(folders.save)));
        co_return;
    }
    if (report.refreshedInPlace && !m_loggedInPlaceRefresh) {
        logLine("Mirror folder is in use; refreshed in place");
        m_loggedInPlaceRefresh = true;
    }
    if (!report.isComplete()) {
        logIncomplete("Mirror refresh", report);
    } else {
        updateStats(static_cast<int>(report.skipped.size()), copy);
        Q_EMIT copyCounted(fromUtf8(folders.mirror));
    }
    reportCopyOutcome(QStringLiteral("mirror"), report, true);
    reportOtherOwner(report, folders.save);
}

} // namespace kestrane
