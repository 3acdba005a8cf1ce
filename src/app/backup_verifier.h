#pragma once

#include "core/backup_library.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <optional>

namespace kestrane {

class BackupManager;

// Checks backups against the checksums they keep, for the Backups page: one or all, on the
// backup queue (never during a copy, never on the GUI thread), with progress and a stop.
// What each check found is kept per backup folder for the rest of the session.
class BackupVerifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *backupManager READ backupManager WRITE setBackupManager NOTIFY stateChanged)
    Q_PROPERTY(bool isVerifying READ isVerifying NOTIFY stateChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)
    // Bumped whenever a result changes, for bindings on the row texts below.
    Q_PROPERTY(int revision READ revision NOTIFY resultsChanged)

public:
    explicit BackupVerifier(QObject *parent = nullptr);
    ~BackupVerifier() override;

    QObject *backupManager() const;
    void setBackupManager(QObject *manager);
    bool isVerifying() const { return m_isVerifying; }
    double progress() const;
    QString progressText() const;
    int revision() const { return m_revision; }

    Q_INVOKABLE void verify(const QString &path) { verifyAll({ path }); }
    Q_INVOKABLE void verifyAll(const QStringList &paths);
    Q_INVOKABLE void stop();
    // Records checksums from the backup's content as it is now (the player was told so).
    Q_INVOKABLE void recordChecksums(const QString &path);
    // "Verified today 12:03", "Damaged: 2 files differ", "No checksums"; empty before a check.
    Q_INVOKABLE QString statusText(const QString &path) const;
    // One line per damaged file and how: "garage/car1.dat: changed".
    Q_INVOKABLE QString detailsText(const QString &path) const;
    Q_INVOKABLE bool isDamaged(const QString &path) const;
    Q_INVOKABLE bool lacksChecksums(const QString &path) const;
    // Before a restore: checks `path`; when it is damaged, also looks through `others`, in
    // their order (the closest in time first), for the first that verifies. Answers with
    // restoreChecked.
    Q_INVOKABLE void checkBeforeRestore(const QString &path, const QStringList &others);

    struct Result {
        manifest::BackupCheck check;
        QDateTime when;
    };
    // What a check of `path` found, when one ran this session.
    static std::optional<Result> resultFor(const QString &path);
    // Keeps what a check found at `when`, by the backup manager's clock (nowBy).
    static void remember(const QString &path, const manifest::BackupCheck &check, const QDateTime &when);
    // "Verified today 12:03" and the like, for a check made at `when`.
    static QString describe(const Result &result, const QDateTime &now);
    // A reading recorded beside a copy (backup::lastVerify), found by a listing or just made by
    // Kestrane's own check; the row shows it when it is newer than this session's check.
    struct Reading {
        backup::VerifyRecord record;
        bool byKestrane = false; // Kestrane's own check made it this session
    };
    static void rememberReading(const QString &path, const Reading &reading);
    static std::optional<Reading> readingFor(const QString &path);
    // "Checked by Kestrane today 12:03", "Verified today 12:03", "Damaged when read back today 12:03".
    static QString describe(const Reading &reading, const QDateTime &now);
    // The time by the clock of `manager`, the one the backups are told by; the OS's without one.
    static QDateTime nowBy(const BackupManager *manager);

Q_SIGNALS:
    void stateChanged();
    void progressChanged();
    void resultsChanged();
    // After a whole run: "2 of 5 backups are damaged." and the like.
    void verifyFinished(bool success, const QString &message);
    // `damaged` with the files and how (or what an earlier check of this session found, when
    // this one could not tell); `suggestion` is the first of the others that verifies, the
    // closest in time first (empty when none does). `unchecked` says why the backup could not
    // be checked (no checksum list, a read that failed); empty when it was. A check that was
    // stopped answers nothing: the restore is cancelled (verifyFinished says so).
    void restoreChecked(
        const QString &path, bool damaged, const QString &details, const QString &suggestion, const QString &unchecked);

private:
    void endRun();
    // The recorded reading of `path`, when it is newer than this session's check of it.
    static std::optional<Reading> newerReading(const QString &path);

    QPointer<BackupManager> m_backupManager;
    std::shared_ptr<std::atomic<bool>> m_stop;
    bool m_isVerifying = false;
    int m_revision = 0;
    int m_index = 0; // backups done in this run
    int m_count = 0;
    manifest::VerifyProgress m_progress;
};

} // namespace kestrane
