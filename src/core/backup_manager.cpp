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
                options.makeRoom = [&locked, policy, timestamp](std::uint64_t lacking) {
                    return makeRoomForCopy(locked, policy, timestamp, lacking, false);
                };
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
    if (self)
        m_manualCancel.reset();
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

void BackupManager::reportCopyOutcome(const QString &what, const backup::CopyReport &report, bool keepsPrevious)
{
    const bool mirror = what == QLatin1String("mirror");
    const QString place = mirror ? QStringLiteral("the latest mirror") : QStringLiteral("the ") + what;
    if (!report.unsettled.empty())
        reportRunProblem(what + QStringLiteral("-unsettled"),
            QStringLiteral("The saves kept changing while Kestrane copied them into %1, so it holds no single "
                           "moment of them. It is kept but not counted; the next copy tries again.")
                .arg(place),
            true, QStringLiteral("the saves kept changing"));
    if (!report.failed.empty()) {
        const QLocale locale;
        const qsizetype count = static_cast<qsizetype>(report.failed.size());
        const QString files
            = count == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(locale.toString(count));
        const backup::FailedEntry &first = report.failed.front();
        QString message = QStringLiteral("Kestrane could not copy %1 into %2 (%3).")
                              .arg(files, place, failedEntryText(first.source, first.reason));
        message += keepsPrevious ? QStringLiteral(" Their previous copies are kept; this update is not counted.")
                                 : QStringLiteral(" This backup is not counted; earlier backups are kept.");
        const std::uint64_t total = report.files + report.linkedFiles + report.failed.size() + report.skipped.size();
        const QString leftOut = QStringLiteral("%1 of %2 files %3")
                                    .arg(locale.toString(count), locale.toString(qulonglong(total)),
                                        keepsPrevious ? QStringLiteral("not updated") : QStringLiteral("left out"));
        reportRunProblem(what + QStringLiteral("-failed"), message, true, leftOut);
    }
    if (!report.roomMade.empty()) {
        // Launch copies go only after the whole history that may go, and only those the keep
        // policy removes next.
        const qsizetype launch
            = std::count_if(report.roomMade.begin(), report.roomMade.end(), [](const std::string &p) {
                  return fileops::toUtf8(fileops::fromUtf8(p).parent_path().filename()) == backup::firstBootFolder;
              });
        const qsizetype count = static_cast<qsizetype>(report.roomMade.size()) - launch;
        const QString snapshots = count == 1 ? QStringLiteral("the oldest snapshot")
                                             : QStringLiteral("the %1 oldest snapshots").arg(QLocale().toString(count));
        const QString launchCopies = launch == 1 ? QStringLiteral("1 launch copy")
                                                 : QStringLiteral("%1 launch copies").arg(QLocale().toString(launch));
        if (launch == 0)
            reportRunProblem(what + QStringLiteral("-room"),
                QStringLiteral("The backup drive was nearly full: to make room for %1, Kestrane removed %2 from "
                               "History. Free some space on the drive to keep more history.")
                    .arg(place, snapshots),
                false);
        else
            reportRunProblem(what + QStringLiteral("-room"),
                QStringLiteral("The backup drive was nearly full: to make room for %1, Kestrane removed %2%3 that "
                               "your keep policy would have removed next. Free some space on the drive, or keep "
                               "fewer copies in Settings.")
                    .arg(place, count > 0 ? QStringLiteral("the history and ") : QString(), launchCopies),
                false);
    }
    if (!report.savesDamage.empty())
        reportRunProblem(QStringLiteral("saves-damaged"),
            QStringLiteral("Your saves shrank sharply (%1). The state from before is kept in History: if the game "
                           "lost progress, restore it from the Backups page.")
                .arg(fromUtf8(report.savesDamage)),
            false);
    if (!report.skipped.empty()) {
        // The game holds its files open while it plays: nothing is wrong, and the previous
        // copy serves. A log line here; the dashboard shows a small note.
        const bool one = report.skipped.size() == 1;
        logLine((one ? std::string("1 file in use was") : std::to_string(report.skipped.size()) + " files in use were")
            + " not copied into " + (mirror ? std::string(backup::currentSaveFolder) : toUtf8(place))
            + (keepsPrevious ? (one ? "; its previous copy is kept" : "; their previous copies are kept") : ""));
    }
}

void BackupManager::reportOtherOwner(const backup::CopyReport &report, const std::string &saveFolder)
{
    if (!report.otherOwner)
        return;
    const backup::MirrorOwner &other = *report.otherOwner;
    const QString kept = fromUtf8(fileops::toUtf8(fileops::fromUtf8(report.snapshot).filename()));
    // Once a run: while two PCs share the folder, every refresh meets the other's saves.
    if (backup::sameOwner({ other.machine, other.account, {} }, { m_options.machine, m_options.account, {} })) {
        reportRunProblem(QStringLiteral("mirror-owner"),
            QStringLiteral("The latest mirror held the saves of another save folder, %1. Kestrane kept them in History "
                           "as \"%2\" and mirrors %3 from now on. If another copy of the game backs up here too, give "
                           "each its own backup folder in Settings.")
                .arg(QDir::toNativeSeparators(fromUtf8(other.saveFolder)), kept,
                    QDir::toNativeSeparators(fromUtf8(saveFolder))),
            false);
        return;
    }
    reportRunProblem(QStringLiteral("mirror-owner"),
        QStringLiteral(
            "The latest mirror held the saves of %1 on %2, not yours: another PC or account backs up into this "
            "backup folder. Kestrane kept them in History as \"%3\" and mirrors your saves from now on. "
            "Give each PC and account its own backup folder in Settings, or they keep replacing each "
            "other's latest mirror.")
            .arg(fromUtf8(other.account), fromUtf8(other.machine), kept),
        false);
}

void BackupManager::reportRunProblem(const QString &kind, const QString &message, bool isFailure)
{
    reportRunProblem(kind, message, isFailure, {});
}

void BackupManager::reportRunProblem(
    const QString &kind, const QString &message, bool isFailure, const QString &leftOut)
{
    // A failing tick every minute must not flood the desktop, nor the dashboard afterwards.
    const bool isNew = !m_notifiedKinds.contains(kind);
    if (isNew)
        m_runProblems.append({ kind, message, isFailure });
    if (isFailure) {
        m_lastFailureTime = m_options.clock();
        m_lastFailure = message;
        m_lastFailureLeftOut = leftOut;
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

void BackupManager::updateStats(int skippedFiles, quint64 copy)
{
    ++m_totalBackupsSession;
    m_newestCountedCopy = std::max(m_newestCountedCopy, copy);
    m_lastBackupTime = m_options.clock();
    m_lastSkippedFiles = skippedFiles;
    m_lastFailureTime.reset();
    m_lastFailure.clear();
    m_lastFailureLeftOut.clear();
    m_runHasGoodCopy = true;
    m_isUnprotected = false;
    // A good copy answers the failures before it: the run's account says what holds now. A
    // failure that comes back after it is news again.
    for (auto it = m_runProblems.begin(); it != m_runProblems.end();) {
        if (it->isFailure) {
            m_notifiedKinds.remove(it->kind);
            it = m_runProblems.erase(it);
        } else {
            ++it;
        }
    }
    updateToolTip();
    notify();
}

QStringList BackupManager::runProblems() const
{
    QStringList sentences;
    for (const RunProblem &problem : m_runProblems)
        sentences << problem.message;
    return sentences;
}

namespace {

QString wrappedLines(const QString &text, int width)
{
    // A tray tooltip grows as wide as its longest line: a sentence goes on short lines.
    QStringList lines;
    QString line;
    for (QString word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        while (word.size() > width) {
            // A long path has no spaces to break at.
            if (!line.isEmpty()) {
                lines << line;
                line.clear();
            }
            lines << word.left(width);
            word = word.mid(width);
        }
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            lines << line;
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    if (!line.isEmpty())
        lines << line;
    return lines.join(QLatin1Char('\n'));
}

} // namespace

QString BackupManager::toolTipText() const
{
    // The name alone until something has a time to show: a copy under way is told beside
    // the time of the last one.
    if (!m_lastBackupTime && !m_lastFailureTime)
        return QStringLiteral("Kestrane");
    const auto time = [](const QDateTime &at) { return at.toString(QStringLiteral("HH:mm:ss")); };
    const QString dot = QStringLiteral(" \u00b7 ");
    QString text = QStringLiteral("Kestrane - ");
    if (m_copiesInProgress > 0)
        text += QStringLiteral("Backing up\u2026") + dot;
    if (m_lastBackupTime)
        text += QStringLiteral("Last backup: ") + time(*m_lastBackupTime);
    if (m_lastFailureTime) {
        // The good copy stays in view beside the failure, in the words the tray used. A copy
        // that holds most of the saves is incomplete, not a run left unprotected.
        const QString at = time(*m_lastFailureTime);
        if (!m_lastFailureLeftOut.isEmpty())
            text += m_lastBackupTime ? dot + QStringLiteral("incomplete at %1 (%2)").arg(at, m_lastFailureLeftOut)
                                     : QStringLiteral("Backup incomplete at %1 (%2)").arg(at, m_lastFailureLeftOut);
        else if (m_isUnprotected)
            text += (m_lastBackupTime ? dot : QString()) + QStringLiteral("Unprotected: backup failed at ") + at;
        else
            text += m_lastBackupTime ? dot + QStringLiteral("failed at ") + at
                                     : QStringLiteral("Last backup failed: ") + at;
        if (!m_lastFailure.isEmpty())
            text += QLatin1Char('\n') + wrappedLines(m_lastFailure, toolTipLineLength);
    }
    return text;
}

void BackupManager::updateToolTip()
{
    const QString text = toolTipText();
    if (!m_tray || text == m_toolTip)
        return;
    m_toolTip = text;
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
