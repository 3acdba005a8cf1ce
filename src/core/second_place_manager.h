#pragma once

#include "core/clock.h"
#include "core/observable_model.h"
#include "core/rclone_runner.h"
#include "core/remote_problem.h"
#include "core/second_place_settings.h"
#include "core/upload_ledger.h"

#include "base/backup_manifest.h"
#include "base/keep_policy.h"
#include "base/restore.h"

#include <QCoroTask>
#include <QHash>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QTimer;

namespace kestrane {

class BackupManager;
class ConfigManager;
struct RestoreJob;

// Test seams; the defaults are the production values.
struct SecondPlaceOptions {
    // Empty means rclone from beside the executable or PATH.
    std::shared_ptr<RcloneRunner> runner;
    Clock clock = systemClock();
    // How long a failed upload waits before it is tried again (a new copy tries at once).
    std::chrono::milliseconds retryPeriod = std::chrono::minutes(5);
    // Empty means kestrane_uploads.json beside the settings file.
    QString ledgerPath;
    // Whether the game runs; empty means while the backup manager watches a run.
    std::function<bool()> gameRuns;
    // rclone's bandwidth limit while a game runs, so that an upload never slows the game.
    QString bandwidthWhilePlaying = QStringLiteral("2M");
    // Added to every transfer (tests slow one down with a bandwidth limit of their own).
    QStringList transferFlags;
    // The name other PCs see this PC's copies by; empty means QSysInfo::machineHostName().
    QString machineName;
};

// Why a copy from the second place was not restored, in a player's words with the next step.
struct SecondPlaceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The player cancelled a restore from the second place before its files moved: nothing was
// restored and nothing of the download stays.
struct RestoreCancelled : SecondPlaceError {
    RestoreCancelled()
        : SecondPlaceError("The restore was cancelled. Your saves were not changed.")
    {
    }
};

// A restore from the second place: the local restore's result, and where the copy and the
// safety copy went.
struct RemoteRestoreResult {
    RestoreResult restore;
    // The copy that came down stays in the backup folder as a copy of this PC; false when the
    // backup drive is gone and it came down beside the saves only to be restored.
    bool kept = false;
    // The backup drive is gone: the folder beside the saves that holds the safety copy.
    QString standIn;
};

// The second place: every counted launch and manual copy, and the last mirror of a run once
// the game has ended (as current-save/<time>_savefile), also leaves the PC through the
// player's rclone, to `<remote folder>/<kind>/<name>`, one at a time and in the background.
// It is sent under the work name `<name>.incomplete`, renamed when complete, checked there
// against the copy (and so against its checksum list, which this PC's copy is read against
// while it is sent), and only then given its list `<name>.xxh128` beside it: on the remote,
// a copy without its list is no copy. What waits survives an exit in a small file of its own.
// The remote keeps what the keep policy keeps here.
//
// It has a queue of its own and only reads finished copies, so a local copy never waits
// for it.
class SecondPlaceManager : public ObservableModel {
    Q_OBJECT
    Q_PROPERTY(bool isEnabled READ isEnabled NOTIFY changed)
    Q_PROPERTY(QString target READ target NOTIFY changed)
    Q_PROPERTY(int waitingCount READ waitingCount NOTIFY changed)
    Q_PROPERTY(bool isUploading READ isUploading NOTIFY changed)
    Q_PROPERTY(QString problem READ problem NOTIFY changed)
    // Raised whenever what placeText says may have changed.
    Q_PROPERTY(int revision READ revision NOTIFY changed)

public:
    SecondPlaceManager(
        ConfigManager *config, BackupManager *backups, SecondPlaceOptions options = {}, QObject *parent = nullptr);
    ~SecondPlaceManager() override;

    // Reads what waits from the last run and starts sending it.
    void start();
    // Ends the transfer under way at once; it goes on at the next start.
    void stopAllWork();

    bool isEnabled() const;
    // "onedrive:Kestrane"; empty when not set up.
    QString target() const;
    int waitingCount() const { return int(m_ledger.waiting().size()); }
    bool isUploading() const { return m_uploading; }
    // What stops the uploads now, in a player's words with the next step; empty when nothing.
    const QString &problem() const { return m_problem; }
    RemoteProblem problemKind() const { return m_problemKind; }
    int revision() const { return m_revision; }
    const UploadLedger &ledger() const { return m_ledger; }

    // "Also on onedrive:Kestrane · checked today" for a copy of the backup folder; "Waiting to
    // go to …" while it waits; empty for a copy that is not off the PC.
    Q_INVOKABLE QString placeText(const QString &copyPath) const;

    // The remotes the player's rclone knows ("onedrive:"); empty when there is no rclone.
    QCoro::Task<QStringList> listRemotes();
    // Tries the place as the uploads would use it: empty when it can take copies, otherwise
    // what is wrong, in a player's words.
    QCoro::Task<QString> checkPlace(SecondPlaceSettings settings);

    // Tries what waits now, not after the retry period ("Try Again").
    Q_INVOKABLE void retryNow() { pump(); }

    // The copies there, complete ones only (a copy with its list beside it), newest first;
    // `problem` says why there are none when rclone failed.
    struct RemoteListing {
        QList<CopyName> copies;
        QString problem;
        // "manual-save/<name>" -> the machine that sent it, where it says.
        QHash<QString, QString> machines;
    };
    QCoro::Task<RemoteListing> listRemoteCopies();

    // Brings a copy back from the second place into the backup folder under its own name:
    // downloaded under a work name, read against its list, renamed, its list beside it.
    // Then it is restored as any copy of this PC. Empty when done, else what went wrong.
    QCoro::Task<QString> bringBack(CopyName copy);

    // Restores a copy there in one step: brought back as bringBack does when the backup
    // drive is there, else downloaded beside the saves (the safety copy goes there too, in
    // a folder of its own), read against its list, then restored as any copy of this PC.
    // `job` is as for a local restore (its backup is ignored); `said` is told each step on
    // this thread, and told an empty step as the local restore begins. Throws SecondPlaceError
    // for a download that failed or is damaged (nothing is restored and no work folder stays),
    // RestoreCancelled when `cancel` ended it before that step, else as
    // BackupManager::restoreBackup. Once the local restore has begun, `cancel` changes nothing.
    QCoro::Task<RemoteRestoreResult> restoreFromThere(CopyName copy, RestoreJob job,
        std::function<void(const QString &)> said = {}, std::shared_ptr<RcloneCancel> cancel = {});
    // Where a restore with the backup drive gone keeps the safety copy: beside the saves.
    static QString standInFor(const QString &saveFolder);
    // The name other PCs see this PC's copies by.
    QString machineName() const;

    // Reads the copy there again against this PC's copy, as after its upload. A copy there
    // that is no longer as sent is removed there and sent again. Empty when it is intact.
    QCoro::Task<QString> checkThere(CopyName copy);
    // checkThere for the copy of the backup folder at `copyPath`, from the Backups page.
    Q_INVOKABLE void checkThereAt(const QString &copyPath);
    // The path checkThereAt is reading; empty when none.
    Q_PROPERTY(QString checkingPath READ checkingPath NOTIFY changed)
    const QString &checkingPath() const { return m_checkingPath; }

    // A counted copy: sent when the second place is on.
    void copyCounted(const QString &folder);

    RcloneRunner &runner() { return *m_runner; }

Q_SIGNALS:
    // The first failure of a run of them (said once, not per copy); a success ends the run.
    void problemFound(const QString &sentence);
    // checkThereAt has ended for "manual-save/<name>": `problem` is empty when it is intact.
    void checkedThere(const QString &copy, const QString &problem);

public:
    // What the last rclone step that failed was, and its sentence for the player.
    struct Failure {
        RemoteProblem kind = RemoteProblem::Other;
        QString sentence;
    };

private:
    enum class Outcome { Sent, Dropped, Failed };

    QString ledgerPath() const;
    QString backupFolder() const;
    // Sends what waits, one copy after the other, until none waits or one fails.
    void pump();
    QCoro::Task<> uploadWaiting();
    QCoro::Task<Outcome> uploadOne(CopyName copy, SecondPlaceSettings settings);
    // Whether the copy at `remote` holds what `local` holds: by hash where the service keeps
    // them, else by reading it back. A copy that differs is not reported as m_failure.
    enum class Landed { Same, Differs, Failed };
    QCoro::Task<Landed> compareLanded(QString local, QString remote, SecondPlaceSettings settings);
    QString remoteFolderOf(const CopyName &copy, const SecondPlaceSettings &settings) const;
    // This PC's copy's name there: its own, or the one it took when another PC had that.
    QString remoteNameOf(const CopyName &copy, const QString &target) const;
    // The name this PC's copy is sent under, given what `present` lists of its kind's folder
    // there, its note sent first; none (m_failure says why) when rclone failed.
    QCoro::Task<std::optional<QString>> claimName(
        CopyName copy, SecondPlaceSettings settings, QStringList present, QString listPath);
    // Who sent each copy there, from their notes.
    QCoro::Task<QHash<QString, QString>> machinesThere(SecondPlaceSettings settings);
    // Where the copy is on this PC: the mirror is current-save itself.
    QString localPathOf(const CopyName &copy) const;
    // A run began (what waits of the last mirror goes) or ended (its last mirror goes).
    void followRun();
    // The remote keeps the newest mirror this PC sent, not one per run.
    QCoro::Task<> dropOlderMirrors(CopyName newest, SecondPlaceSettings settings);
    // The remote keeps what the keep policy keeps here, by the same rule over this PC's
    // copies there (the newest of each kind always); another PC's copies are never touched.
    QCoro::Task<> keepToPolicy(SecondPlaceSettings settings);
    QCoro::Task<> keepKindToPolicy(QString kind, backup::KeepPolicy policy, SecondPlaceSettings settings);
    // Its list first, so that a copy half removed never looks complete; then its folder.
    QCoro::Task<bool> removeThere(CopyName copy, bool hasFrom, SecondPlaceSettings settings);
    // Whether the service keeps hashes that rclone compares (asked once a run of uploads); none
    // when rclone could not say.
    QCoro::Task<std::optional<bool>> hasHashes(SecondPlaceSettings settings);
    // The service says how much room it has, and it is less than `bytes`.
    QCoro::Task<bool> lacksRoom(SecondPlaceSettings settings, quint64 bytes);
    // Downloads the copy there under its work name below `root` and reads it against its
    // list; `keep` then gives it its name and its list there. The folder it is in; throws
    // SecondPlaceError (RestoreCancelled once `cancel` ends it), having removed what came down.
    QCoro::Task<QString> fetchInto(
        CopyName copy, QString root, bool keep, backup::ProgressSink progress, std::shared_ptr<RcloneCancel> cancel);
    // Tells `progress` what has arrived in `work` of `total`, twice a second, until `done`.
    static QCoro::Task<> watchDownload(QString work, backup::CopyProgress total, backup::ProgressSink progress,
        std::shared_ptr<std::atomic<bool>> done);
    // Downloads the copy at `remote` into `work` and reads it against its list there (given
    // back in `list`). Empty when intact.
    QCoro::Task<QString> fetchVerified(QString remote, SecondPlaceSettings settings, QString work,
        manifest::Entries *list, bool *damaged, std::shared_ptr<RcloneCancel> cancel);
    // Removes a download that is no copy (or was only a way in), under the lock of `root`;
    // `withItsKind`: its kind's folder too, once empty.
    QCoro::Task<> removeDownload(QString root, QString work, bool withItsKind);
    // Runs rclone; a failure becomes m_failure and false.
    QCoro::Task<bool> step(QStringList arguments, const SecondPlaceSettings &settings, RcloneRun *run = nullptr);
    bool accept(const RcloneRun &run, const SecondPlaceSettings &settings);
    QStringList transferFlags() const;
    void fail(const Failure &failure);
    void succeed();
    void bump();

    ConfigManager *m_config;
    QPointer<BackupManager> m_backups;
    SecondPlaceOptions m_options;
    std::shared_ptr<RcloneRunner> m_runner;
    UploadLedger m_ledger;
    QTimer *m_retryTimer = nullptr;
    std::atomic<bool> m_stopping { false };
    // The downloads under way, ended with the rest when the work stops.
    std::vector<std::shared_ptr<RcloneCancel>> m_downloads;
    bool m_started = false;
    bool m_uploading = false;
    bool m_wasWatching = false;
    // The remote is to be brought to the keep policy (at start, after a copy arrived).
    bool m_keepDue = false;
    std::optional<CopyName> m_current;
    Failure m_failure; // of the step that failed last
    QString m_problem;
    RemoteProblem m_problemKind = RemoteProblem::None;
    QString m_lastTarget;
    backup::KeepPolicy m_lastPolicy;
    QString m_checkingPath;
    QHash<QString, bool> m_hashes; // by remote: whether the service keeps hashes
    int m_revision = 0;
};

} // namespace kestrane
