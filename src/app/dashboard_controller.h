#pragma once

#include "core/backup_manager.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>

#include <functional>

class QTimer;
#include <optional>

namespace kestrane {

class GameProcessManager;
class SecondPlaceManager;

// What the dashboard shows, as read from the models at each of their notifications.
struct DashboardFacts {
    bool gameRunning = false;
    std::optional<QDateTime> lastBackupTime;
    qint64 totalBackups = 0;
    bool manualBackupRunning = false;
    // The last backup of a run failed after the last good one.
    std::optional<QDateTime> lastFailureTime;
    // Files in use that the last counted backup left at their previous copy.
    int skippedFiles = 0;
    // The game runs and no backup of its run has succeeded yet.
    bool unprotected = false;
    // The game runs without backups, as the player chose.
    bool withoutBackups = false;
    // The number of the newest copy that counted, copies numbered as they begin.
    quint64 newestCountedCopy = 0;
};

// A message for the transient bar.
struct BarMessage {
    QString text;
    bool success = true;
};

// The dashboard's texts and its two actions. The QML view only lays them out.
class DashboardController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(bool isGameRunning READ isGameRunning NOTIFY changed)
    Q_PROPERTY(QString gameStatusText READ gameStatusText NOTIFY changed)
    Q_PROPERTY(QString lastBackupText READ lastBackupText NOTIFY changed)
    Q_PROPERTY(QString lastFailureText READ lastFailureText NOTIFY changed)
    // How long ago the last backup was, and files in use it kept at their previous copy.
    Q_PROPERTY(QString lastBackupDetail READ lastBackupDetail NOTIFY changed)
    // What went wrong, with what to do; stays until dismissed or a good copy follows.
    Q_PROPERTY(QString problemText READ problemText NOTIFY changed)
    Q_PROPERTY(QString gameStatusNote READ gameStatusNote NOTIFY changed)
    Q_PROPERTY(QString sessionBackupsText READ sessionBackupsText NOTIFY changed)
    Q_PROPERTY(bool isManualBackupRunning READ isManualBackupRunning NOTIFY changed)
    // The running manual backup's share done (0 to 1) and its figures; 0 and empty until known.
    Q_PROPERTY(double manualProgress READ manualProgress NOTIFY progressChanged)
    // Why a launch waits for the player: the backup folder is missing. Empty otherwise.
    Q_PROPERTY(QString launchQuestion READ launchQuestion NOTIFY changed)
    Q_PROPERTY(QString manualProgressText READ manualProgressText NOTIFY progressChanged)

public:
    using ManualBackup = std::function<QCoro::Task<ManualBackupResult>()>;

    explicit DashboardController(QObject *parent = nullptr);

    // From QML this happens on completion, with the engine's models.
    void attach(BackupManager *backups, GameProcessManager *process);
    // What stops the copies leaving the PC is told here too, until an upload succeeds.
    void attachSecondPlace(SecondPlaceManager *places);
    // Looks once for the newest backup already on the drive, off the GUI thread.
    void findNewestOnDrive(const QString &backupFolder);

    bool isGameRunning() const { return m_facts.gameRunning; }
    QString gameStatusText() const;
    // The time of the newest good backup, this session's or found on the drive at start,
    // as "HH:mm:ss"; its day and age are in lastBackupDetail ("Today · 12 min ago").
    QString lastBackupText() const;
    QString lastBackupDetail() const;
    QString problemText() const;
    // Under the status while the running game is not protected; empty otherwise.
    QString gameStatusNote() const;
    Q_INVOKABLE void dismissProblem();
    // "failed at HH:mm:ss" while the last backup failed; empty otherwise.
    QString lastFailureText() const;
    QString sessionBackupsText() const;
    // Also true while this dashboard waits for its own manual backup.
    bool isManualBackupRunning() const { return m_facts.manualBackupRunning || m_manualBackupPending; }

    double manualProgress() const;
    QString manualProgressText() const;
    // "1,204 of 3,004 files · 212 of 500 MB".
    static QString progressText(const backup::CopyProgress &progress);

    // Starts the game without waiting for it.
    Q_INVOKABLE void launchGame();
    const QString &launchQuestion() const { return m_launchQuestion; }
    // The answers to launchQuestion.
    Q_INVOKABLE void playWithoutBackups();
    Q_INVOKABLE void cancelLaunch();
    // Started by the view without waiting; ignored while a manual backup runs.
    Q_INVOKABLE void takeManualBackup() { runManualBackup(); }
    // Stops the running manual backup at its next file; nothing of it is kept.
    Q_INVOKABLE void cancelManualBackup();
    QCoro::Task<> runManualBackup();

    // The bar's message for a finished manual backup; none when another one was running.
    static std::optional<BarMessage> manualBackupMessage(const ManualBackupResult &result);
    static BarMessage manualBackupFailure(const QString &reason);

    // Test seams: the models offer no way to set their state or fake a copy from outside.
    void setFactsOverride(std::function<DashboardFacts(DashboardFacts)> adjust);
    void setManualBackup(ManualBackup backup) { m_manualBackup = std::move(backup); }
    void setClock(std::function<QDateTime()> clock);
    // The newest backup found on the drive, as the start-up look finds it.
    void setNewestOnDrive(std::optional<QDateTime> time);

    void classBegin() override { }
    void componentComplete() override;

Q_SIGNALS:
    void changed();
    void progressChanged();

private:
    // manualBackupMessage before what was removed to make room is said.
    static std::optional<BarMessage> manualBackupOutcome(const ManualBackupResult &result);
    void refresh();
    void report(const QString &text, bool success);
    std::optional<QDateTime> newestBackup() const;

    QPointer<BackupManager> m_backups;
    QPointer<GameProcessManager> m_process;
    DashboardFacts m_facts;
    std::function<DashboardFacts(DashboardFacts)> m_factsOverride;
    ManualBackup m_manualBackup;
    bool m_manualBackupPending = false;
    std::optional<backup::CopyProgress> m_progress;
    std::function<QDateTime()> m_clock; // set by a test; else the backup manager's
    QDateTime now() const;
    std::optional<QDateTime> m_newestOnDrive;
    QString m_problem;
    // Where the problem shown came from: the run's account follows the backup manager (a good
    // copy answers its failures); a failed launch goes once the game is seen after all.
    // The second place's problem follows it: said once per run of failures, gone with the
    // upload that succeeds.
    enum class ProblemSource { Told, Run, Launch, SecondPlace };
    ProblemSource m_problemSource = ProblemSource::Told;
    QString m_dismissedRunProblems;
    QPointer<SecondPlaceManager> m_places;
    QString m_dismissedPlaceProblem;
    QString m_kept; // the backup manager's kept problems, as shown
    QString m_launchQuestion;
    // The number of the last copy begun when the problem was told: a good copy begun later
    // clears it; one already under way then (a refresh of the run that ended) does not.
    quint64 m_problemAtCopy = 0;
    QTimer *m_ageTimer = nullptr;
};

// "Today", "Yesterday", "14 Mar", "14 Mar 2025" for an earlier year.
QString backupDayText(const QDateTime &time, const QDateTime &now);
// "just now", "12 min ago", "3 h ago", "2 days ago".
QString backupAgeText(const QDateTime &time, const QDateTime &now);

} // namespace kestrane
