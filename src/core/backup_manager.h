#pragma once

#include "core/clock.h"
#include "core/observable_model.h"
#include "core/tray_tooltip.h"
#include "core/worker.h"

#include "base/backup_store.h"
#include "base/restore.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kestrane {

class ConfigManager;

// What a manual backup did, for the dashboard's message.
struct ManualBackupResult {
    enum class Outcome {
        Created, // a copy was made (possibly with skipped files)
        NotConfigured, // the configuration is incomplete or a configured path vanished: no copy
        AlreadyRunning, // a manual backup was still running: no second copy
        Cancelled, // the player cancelled it: nothing of it was kept
    };
    Outcome outcome = Outcome::Created;
    int skippedFiles = 0;
    // Entries that could not be copied for a reason of their own; the copy holds the rest
    // but is not a good backup and is not counted.
    int failedEntries = 0;
    QString firstFailure; // failedEntryText of the first of them
    QString folder; // the name of the folder made under manual-save
    bool unsettled = false; // the saves kept changing during the copy: kept, not counted
    int removedForRoom = 0; // old mirror snapshots removed to make room for it

    // The folder as the player finds it from the backup folder, "manual-save/<folder>" in
    // native separators; empty without one.
    QString place() const;
};

// A restore refused because the game's process exists: the game holds its saves.
struct GameRunningError : std::runtime_error {
    GameRunningError()
        : std::runtime_error("the game is running")
    {
    }
};

// A restore as the Backups page asks for it; the folders and the time come from the manager.
struct RestoreJob {
    std::string backup; // the folder of the copy to bring back
    // Whether the game runs, asked on the backup queue right before the save folder is touched:
    // the game may have been started elsewhere since the page last looked.
    std::function<bool()> gameRuns;
    backup::ProgressSink progress; // told after every file, on the backup queue
    // Where the lock is taken and the safety copy goes; empty means the configured backup
    // folder (a restore from the second place with the backup drive gone names another).
    std::string backupRoot;
};

// A failure as data, for the player's sentence: why, by how much a copy did not fit where it
// was too large, and the sentence of the room that failed.
struct Failure {
    backup::BackupFailure::Reason reason = backup::BackupFailure::Reason::Other;
    std::string text;
    std::optional<backup::SpaceShortfall> shortfall;
};
Failure failureOf(const std::exception &error);

// An error's sentence as a clause to follow "...: " in a message of ours: no final full stop,
// a lower-case first word.
QString reasonText(const std::string &what);
// The same for a failure of a copy into `backupFolder`: a full drive is named by the drive of
// the backup folder (never by a file on it), with the figures when known, and says what to do.
QString reasonText(const Failure &failure, const std::string &backupFolder);

// One entry a copy could not take, as "<path>: <reason>", or with the next step where the
// player can act ("Kestrane is not allowed to read <path>: check the file's permissions").
QString failedEntryText(const std::string &path, const std::string &reason);

// Refuses a copy between folders that overlap (one inside the other, or the same): it would
// copy its own earlier copies, and no restore could succeed. Touches the disk.
void refuseOverlappingFolders(const std::string &saveFolder, const std::string &backupFolder);

// The name of this PC and of the OS account Kestrane runs under, as they name a mirror's owner.
std::string thisMachineName();
std::string thisAccountName();

// The kinds of what is told outside the copies' own reports: damage found in `copy` by a
// self-check, and a drive that fills.
inline QString copyDamageKind(const QString &copy)
{
    return QStringLiteral("copy-damaged:") + copy;
}
inline QString driveFillingKind()
{
    return QStringLiteral("drive-filling");
}

// Test seams; the defaults are the production values.
struct BackupManagerOptions {
    Clock clock = systemClock();
    // The length of one minute of the mirror interval.
    std::chrono::milliseconds minute = std::chrono::minutes(1);
    // The file system every copy, restore, delete and repair goes through, on the worker
    // thread; null means the OS's own.
    std::shared_ptr<const backup::FileSystem> files;
    // Whether the copy checks the room on the drive first.
    bool checkSpace = true;
    // Who makes the mirrors: another PC or account sharing the backup folder is told apart by these.
    std::string machine = thisMachineName();
    std::string account = thisAccountName();
    // Kestrane reads the newest timestamped copy back by itself after each copy and whenever
    // its last reading is older than `selfCheckAge`, looking again every `selfCheckTick`.
    bool selfCheck = true;
    std::chrono::milliseconds selfCheckTick = std::chrono::hours(24);
    std::chrono::seconds selfCheckAge = std::chrono::hours(24 * 7);
    // Called on the backup queue after each file the self-check read, with its stop flag.
    std::function<void(const std::atomic<bool> &stop)> selfCheckFileRead;
};

// Runs the backups of a game run, the manual copies, and the restores and deletes of the
// Backups page.
//
// Every copy, restore and delete runs on one worker queue, one at a time, so that no two
// ever write at once and the window never waits for the disk; each takes the backup
// folder's lock there, against another Kestrane working in the same folder. A mirror tick
// that finds a refresh of the same mirror queued or running is dropped; a manual backup
// requested while one runs is not started twice.
class BackupManager : public ObservableModel {
    Q_OBJECT
    Q_PROPERTY(qint64 totalBackupsSession READ totalBackupsSession NOTIFY changed)
    Q_PROPERTY(QVariant lastBackupTime READ lastBackupTimeValue NOTIFY changed)
    Q_PROPERTY(bool isWatching READ isWatching NOTIFY changed)
    Q_PROPERTY(bool isManualBackupRunning READ isManualBackupRunning NOTIFY changed)
    Q_PROPERTY(int lastSkippedFiles READ lastSkippedFiles NOTIFY changed)
    Q_PROPERTY(QVariant lastFailureTime READ lastFailureTimeValue NOTIFY changed)
    Q_PROPERTY(bool isUnprotected READ isUnprotected NOTIFY changed)

public:
    static constexpr qint64 defaultIntervalMinutes = 5;
    // Characters per line of the tray tooltip, which is as wide as its longest line.
    static constexpr int toolTipLineLength = 60;

    explicit BackupManager(ConfigManager *config, BackupManagerOptions options = {}, QObject *parent = nullptr);
    ~BackupManager() override;

    // Virtual so that the game supervision can be tested against a backup run that fails.
    virtual QCoro::Task<> startWatchingAndTakeFirstBackup();
    virtual void stopWatching();
    // Errors of the copy pass to the caller.
    QCoro::Task<ManualBackupResult> takeManualBackup();
    // Stops the running manual backup at its next file, as an exit would: its work folder is
    // removed and it ends as Cancelled. Nothing else stops.
    void cancelManualBackup();

    // Makes the save folder the content of a backup, on the backup queue after the copies
    // queued before it; the saves it replaces are kept under before-restore, named by this
    // manager's clock. Throws GameRunningError while the game runs, BackupFailure with a
    // player's reason otherwise; the save folder is then as it was.
    QCoro::Task<RestoreResult> restoreBackup(RestoreJob job);
    // Removes one backup (a timestamped copy or the mirror) on the backup queue, never during a
    // copy. Throws as backup::deleteBackup does.
    QCoro::Task<> deleteBackup(std::string path);

    // Runs blocking file work on the backup queue, after the copies already queued and before
    // any queued later: for work that must never overlap a backup and writes nothing there (a
    // verification). Exceptions reach the awaiting caller.
    template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> runExclusive(Fn fn) { return enqueue(std::move(fn)); }

    // How a job that writes into a backup folder takes its lock.
    struct LockRequest {
        std::string backupFolder;
        std::chrono::milliseconds wait = std::chrono::seconds(10);
        // Refused (refuseOverlappingFolders) before the lock, which makes the backup folder:
        // nothing is written into the saves. Empty: no saves are involved.
        std::string saveFolder;
    };
    // Runs `fn(locked)` as runExclusive does, holding the lock of the backup folder, through
    // this manager's file system, for the whole job: every job that writes into a backup
    // folder goes through here, and the lock is taken nowhere else.
    template <typename Fn>
    QCoro::Task<std::invoke_result_t<Fn &, const backup::LockedBackupFolder &>> runLocked(LockRequest request, Fn fn)
    {
        return enqueue([request = std::move(request), fn = std::move(fn), &files = fileSystem()]() mutable {
            const std::optional<backup::LockedBackupFolder> locked = lockFor(request, files, false);
            return fn(*locked);
        });
    }
    // The same for a job that also has work where no backup folder is there yet (a repair):
    // `fn` gets none then, and takes no lock.
    template <typename Fn>
    QCoro::Task<std::invoke_result_t<Fn &, const backup::LockedBackupFolder *>> runLockedIfPresent(
        LockRequest request, Fn fn)
    {
        return enqueue([request = std::move(request), fn = std::move(fn), &files = fileSystem()]() mutable {
            const std::optional<backup::LockedBackupFolder> locked = lockFor(request, files, true);
            return fn(locked ? &*locked : nullptr);
        });
    }

    void setTrayTooltip(TrayTooltip *tray) { m_tray = tray; }

    // Begins Kestrane's own reading of the newest timestamped copy: now, once a day, and after
    // every copy. It runs only while the backup queue has nothing else to do, at the lowest
    // disk priority, and gives way to any job queued meanwhile (it is tried again when idle).
    void startSelfChecks();
    // A self-check is waiting for the queue to go idle, or reading.
    bool isSelfCheckDue() const { return m_selfCheckDue || m_selfCheckRunning; }
    bool isSelfCheckRunning() const { return m_selfCheckRunning; }
    // No more readings of Kestrane's own from now on; one under way stops at its next file and
    // ends as it does when it gives way (tests end the app once it has).
    void stopSelfChecks();
    // Self-checks that gave way to a job queued while they read.
    int selfChecksStopped() const { return m_selfChecksStopped; }

    // Tells the user of a problem of the game run: kept for the dashboard, shown in the tray
    // once per kind and run. A failure (not a mere warning such as files in use) also marks
    // the tooltip and the last-backup time until the next good copy.
    void reportRunProblem(const QString &kind, const QString &message, bool isFailure = true);
    // What the player must hear of outside a game run (damage a self-check found, a drive that
    // fills), one sentence per kind in the order told: kept for the dashboard until the player
    // dismisses it or it is answered; a good copy made since answers none of it. False when
    // the kind was told already and not answered since: it is no news.
    bool keepProblem(const QString &kind, const QString &message);
    // What no longer holds: gone from the dashboard, and news again should it come back.
    void answerKeptProblem(const QString &kind);
    // The player has read them; a kind dismissed stays told until it is answered.
    void dismissKeptProblems();
    QStringList keptProblems() const;

    // Puts right what a killed program left in the backup folder and beside the save folder,
    // on the backup queue before any copy. Failures are logged; nothing here is fatal.
    QCoro::Task<> repairAfterInterruption();
    // Tells running and queued work to stop at its next file; used when the program ends.
    void stopAllWork();
    // Set by stopAllWork; copies check it between files.
    const std::atomic<bool> *stopFlag() const { return &m_stopping; }

    qint64 totalBackupsSession() const { return m_totalBackupsSession; }
    const std::optional<QDateTime> &lastBackupTime() const { return m_lastBackupTime; }
    bool isWatching() const { return m_isWatching; }
    bool isManualBackupRunning() const { return m_isManualBackupRunning; }
    // A copy of any kind is queued or under way.
    bool isCopying() const { return m_copiesInProgress > 0; }
    // A restore is queued or under way.
    bool isRestoreRunning() const { return m_isRestoreRunning; }
    // How far the running manual backup has come; none while none runs or before its first file.
    const std::optional<backup::CopyProgress> &manualProgress() const { return m_manualProgress; }
    // Files skipped (in use) by the most recent counted backup.
    int lastSkippedFiles() const { return m_lastSkippedFiles; }
    // When the last backup of a run failed, if no good copy was made since.
    const std::optional<QDateTime> &lastFailureTime() const { return m_lastFailureTime; }
    // A game run goes on whose every backup so far failed: nothing of it is kept yet. Each
    // tick tries again; the first good copy ends this.
    bool isUnprotected() const { return m_isUnprotected; }
    // What went wrong in the current (or last) game run, one sentence per kind, in order;
    // cleared when a run starts. A failure leaves it once a good copy follows.
    QStringList runProblems() const;
    // The length of one minute of the mirror interval.
    std::chrono::milliseconds minuteLength() const { return m_options.minute; }
    // The clock every time of the backups is told by; the pages tell theirs by it too.
    const Clock &clock() const { return m_options.clock; }
    // The period of the running mirror timer; none while no run is active.
    std::optional<std::chrono::milliseconds> mirrorPeriod() const;
    // Copies are numbered as they begin. A problem told when copiesBegun() was N is answered
    // by a counted copy numbered above N, never by one already under way then (the last
    // refresh of a run that has just ended).
    quint64 copiesBegun() const { return m_copiesBegun; }
    // The number of the newest copy that counted; 0 before the first.
    quint64 newestCountedCopy() const { return m_newestCountedCopy; }

Q_SIGNALS:
    // The figures of manualProgress changed (at most ten times a second).
    void manualProgressChanged();
    // A copy was counted as a good backup: the launch copy or a manual copy (`folder`, under
    // its final name), or the mirror after a refresh. For those who take copies further.
    void copyCounted(const QString &folder);
    // A self-check recorded what it found in `copy` (the Backups page shows it).
    void selfCheckRecorded(const QString &copy, bool intact);
    // A self-check found `copy` damaged: the player's sentence, told once per copy.
    void copyDamageFound(const QString &copy, const QString &sentence);
    // After a counted copy, the next one would leave less free on the drive than the margin:
    // the player's sentence, with what to do. Told again only after a copy that left room.
    void driveFilling(const QString &sentence);

private:
    // Every job of the backup queue goes through here: a self-check reading gives way to it.
    template <typename Fn> QCoro::Task<std::invoke_result_t<Fn>> enqueue(Fn fn)
    {
        jobQueued();
        return runOnWorker(m_queue.get(), [this, fn = std::move(fn)]() mutable {
            const std::shared_ptr<void> ended(nullptr, [this](void *) { jobEnded(); });
            return fn();
        });
    }
    void jobQueued();
    // On the backup queue, as a job ends: the GUI thread looks whether the queue is idle.
    void jobEnded();
    // A self-check is due: it starts once the queue is idle.
    void requestSelfCheck();
    // A copy told damaged is gone (deleted, let go by the keep policy): nothing holds of it.
    void answerDamageOfGoneCopies(const std::vector<std::string> &listed);
    void answerCopyDamage(const std::string &path);
    void startSelfCheckIfIdle();
    QCoro::Task<> runSelfCheck();

    struct RunFolders {
        std::string save;
        std::string backup;
        std::string mirror;
    };
    struct LinkProbes;

    // The one place the lock is taken; none only when `ifPresent` and there is no folder.
    static std::optional<backup::LockedBackupFolder> lockFor(
        const LockRequest &request, const backup::FileSystem &files, bool ifPresent);
    QVariant lastBackupTimeValue() const;
    QVariant lastFailureTimeValue() const;
    const backup::FileSystem &fileSystem() const
    {
        return m_options.files ? *m_options.files : backup::nativeFileSystem();
    }
    void reportCopyOutcome(const QString &what, const backup::CopyReport &report, bool keepsPrevious);
    // A refresh that found someone else's saves in current-save and kept them in the history.
    void reportOtherOwner(const backup::CopyReport &report, const std::string &saveFolder);
    std::string generateTimestamp() const;
    std::chrono::milliseconds intervalPeriod() const;
    // `launchCopy`: the copy the run just made, which the first refresh may read back to share
    // its files when there is nothing else to share them with.
    QCoro::Task<backup::CopyReport> refreshMirror(RunFolders folders, bool linkUnchanged, std::string launchCopy = {});
    QCoro::Task<> onMirrorTick(RunFolders folders);
    // Counts the good copy numbered `copy`.
    void updateStats(int skippedFiles, quint64 copy);
    // `leftOut` says how much of the saves a copy that was made anyway lacks ("1 of 40 files
    // left out"); empty for a copy that failed as a whole.
    void reportRunProblem(const QString &kind, const QString &message, bool isFailure, const QString &leftOut);
    // The tooltip from the state: a copy under way, the last good backup, a failure since.
    QString toolTipText() const;
    void updateToolTip();
    // Counts a copy as under way for as long as the returned guard lives.
    std::shared_ptr<void> copyInProgress();
    void reportStartFailures(const std::optional<Failure> &launchError, const std::optional<Failure> &mirrorError,
        std::chrono::milliseconds period, const std::string &backupFolder);
    backup::CopyOptions copyOptions(const std::string &backupFolder) const;
    // The lock of a game run's copies, which never write into its saves.
    static LockRequest lockOfRun(const RunFolders &folders)
    {
        return { folders.backup, std::chrono::seconds(10), folders.save };
    }

    ConfigManager *m_config;
    BackupManagerOptions m_options;
    // One thread: the queue that keeps copies from running over each other.
    std::unique_ptr<QThreadPool> m_queue;
    std::atomic<bool> m_stopping { false };
    // The running manual backup's own stop, also raised by stopAllWork; none while none runs.
    std::shared_ptr<std::atomic<bool>> m_manualCancel;
    TrayTooltip *m_tray = nullptr;
    QTimer *m_syncTimer = nullptr; // a child; none while no run is active
    QSet<QString> m_mirrorsInQueue;
    bool m_isStarting = false;
    bool m_loggedInPlaceRefresh = false; // once per run
    bool m_historyOff = false; // for the rest of the run, once a link has failed
    // Whether hard links work, per backup folder, found out once; used on the backup queue.
    std::shared_ptr<LinkProbes> m_linkProbes;
    bool m_runHasGoodCopy = false;
    bool m_isUnprotected = false;
    // Raised by every stop, so that a start that is stopped before it finishes arms no timer.
    quint64 m_runGeneration = 0;
    qint64 m_totalBackupsSession = 0;
    quint64 m_copiesBegun = 0;
    quint64 m_newestCountedCopy = 0;
    std::optional<QDateTime> m_lastBackupTime;
    bool m_isWatching = false;
    bool m_isManualBackupRunning = false;
    int m_lastSkippedFiles = 0;
    std::optional<QDateTime> m_lastFailureTime;
    std::optional<backup::CopyProgress> m_manualProgress;
    struct RunProblem {
        QString kind;
        QString message;
        bool isFailure = true;
    };
    QList<RunProblem> m_runProblems;
    QString m_lastFailure; // the sentence of the failure at m_lastFailureTime
    QString m_lastFailureLeftOut;
    // What the tray shows: the name it was given at start, until a backup has a time.
    QString m_toolTip = QStringLiteral("Kestrane");
    int m_copiesInProgress = 0;
    bool m_isRestoreRunning = false;
    QSet<QString> m_notifiedKinds; // of this run
    QList<RunProblem> m_keptProblems;
    QSet<QString> m_keptKindsTold; // until answered
    // Jobs queued or running on the backup queue, the self-check's own reading aside.
    int m_jobsQueued = 0;
    bool m_selfCheckDue = false;
    bool m_selfCheckRunning = false;
    bool m_selfChecksOff = false;
    int m_selfChecksStopped = 0;
    std::shared_ptr<std::atomic<bool>> m_selfCheckStop;
    QTimer *m_selfCheckTimer = nullptr; // a child, once started
    QSet<QString> m_damageTold; // copies whose damage the player was told of
    bool m_damageRecordsRead = false; // the damage earlier runs recorded was told again
};

} // namespace kestrane
