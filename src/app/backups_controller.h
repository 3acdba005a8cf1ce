#pragma once

#include "core/backup_budget.h"
#include "core/backup_library.h"
#include "core/backup_manager.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>

#include <memory>
#include <optional>

namespace kestrane {

class BackupListModel;
class BackupManager;
class ConfigManager;
class RcloneCancel;
class GameProcessManager;
class SecondPlaceManager;
struct RestoreResult;

// The state of the Backups page: the list of backups and the restore of one of them.
class BackupsController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *config READ config WRITE setConfig NOTIFY modelsChanged)
    Q_PROPERTY(QObject *backupManager READ backupManager WRITE setBackupManager NOTIFY modelsChanged)
    Q_PROPERTY(QObject *processManager READ processManager WRITE setProcessManager NOTIFY modelsChanged)
    // Where restoreRemote takes its copies from.
    Q_PROPERTY(QObject *secondPlace READ secondPlace WRITE setSecondPlace NOTIFY modelsChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY stateChanged)
    Q_PROPERTY(bool isRestoring READ isRestoring NOTIFY stateChanged)
    // How far a running restore has come: 0 to 1, and "1,204 of 3,004 files · 212 of 500 MB".
    Q_PROPERTY(double restoreProgress READ restoreProgress NOTIFY restoreProgressChanged)
    Q_PROPERTY(QString restoreProgressText READ restoreProgressText NOTIFY restoreProgressChanged)
    // A restore from the second place that has not yet touched the saves: cancelRestore ends it.
    Q_PROPERTY(bool canCancelRestore READ canCancelRestore NOTIFY stateChanged)
    Q_PROPERTY(QVariantList backups READ backups NOTIFY stateChanged)
    // The rows for the list view: names at once, sizes as they become known.
    Q_PROPERTY(QObject *list READ list CONSTANT)
    Q_PROPERTY(bool isDeleting READ isDeleting NOTIFY stateChanged)
    // A backup run (the game) is active: its mirror is in use.
    Q_PROPERTY(bool isRunActive READ isRunActive NOTIFY stateChanged)
    // How much the backups take and how much room is left on their drive.
    Q_PROPERTY(QString spaceText READ spaceText NOTIFY spaceChanged)
    // What each kind takes, a shared file counted once, and what the keep policy removes next.
    Q_PROPERTY(QString budgetText READ budgetText NOTIFY spaceChanged)
    Q_PROPERTY(QString keepNextText READ keepNextText NOTIFY spaceChanged)
    Q_PROPERTY(QString saveFolder READ saveFolder NOTIFY stateChanged)
    // Empty when a restore may start; otherwise why not, for the disabled button.
    Q_PROPERTY(QString restoreBlockedReason READ restoreBlockedReason NOTIFY stateChanged)

public:
    explicit BackupsController(QObject *parent = nullptr);

    QObject *config() const;
    QObject *backupManager() const;
    QObject *processManager() const;
    void setConfig(QObject *config);
    void setBackupManager(QObject *manager);
    void setProcessManager(QObject *manager);
    QObject *secondPlace() const;
    void setSecondPlace(QObject *places);

    bool isScanning() const { return m_isScanning; }
    bool isRestoring() const { return m_isRestoring; }
    double restoreProgress() const;
    QString restoreProgressText() const;
    bool canCancelRestore() const { return m_isRestoring && m_restoreCancel != nullptr; }
    bool isDeleting() const { return m_isDeleting; }
    bool isRunActive() const;
    QVariantList backups() const;
    QObject *list() const;
    QString spaceText() const;
    QString budgetText() const;
    QString keepNextText() const;
    QString saveFolder() const;
    QString restoreBlockedReason() const;

    // Scans the backup folder off the GUI thread.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void openFolder(const QString &path);
    // Restores the listed backup at `index` (after the page has asked for confirmation).
    Q_INVOKABLE void restore(int index);
    // Restores "<kind>/<name>" from the second place in one step (after the page has asked
    // for confirmation), with the progress and the sentences of a local restore. `label`:
    // "Manual backup of 14 Mar 2025, 09:30:05".
    Q_INVOKABLE void restoreRemote(const QString &kind, const QString &name, const QString &label);
    // Ends that restore while its copy comes down or is read: nothing is restored and nothing
    // of it stays. Once the saves are being replaced it does nothing, as for a local restore.
    Q_INVOKABLE void cancelRestore();
    // Deletes the listed backup at `index` (after the page has asked for confirmation) on the
    // backup queue, so that it never runs during a copy. The mirror is refused during a run.
    Q_INVOKABLE void remove(int index);
    // The confirmation's words for the row: kind, date, time and size.
    Q_INVOKABLE QString deleteQuestion(int index) const;
    // What a restore of the row would leave out, for its confirmation; empty for a complete copy.
    Q_INVOKABLE QString restoreWarning(int index) const;
    // Where to look for a good state when the row's backup is damaged: the other backups'
    // paths, closest in time first.
    Q_INVOKABLE QStringList restoreCandidates(int index) const;
    // How far row `other` was taken from row `index`: "from the same moment", "5 min earlier".
    Q_INVOKABLE QString timeApart(int index, int other) const;

Q_SIGNALS:
    void modelsChanged();
    void stateChanged();
    void restoreFinished(bool success, const QString &message);
    void deleteFinished(bool success, const QString &message);
    void restoreProgressChanged();
    void spaceChanged();

private:
    // A restore's progress reaches the page; it starts from nothing.
    void beginRestore(RestoreJob &job);
    void endRestore(bool ok, const QString &message);
    static QString restoredSentence(const QString &label, const QString &saveFolder, const RestoreResult &result);
    QCoro::Task<> measureSizes(quint64 generation, std::string backupFolder);

    QPointer<ConfigManager> m_config;
    QPointer<BackupManager> m_backupManager;
    QPointer<GameProcessManager> m_processManager;
    QPointer<SecondPlaceManager> m_secondPlace;
    // What a restore from the second place does before its files move ("Downloading…").
    QString m_restoreStep;
    // While a restore from the second place may still be cancelled.
    std::shared_ptr<RcloneCancel> m_restoreCancel;
    BackupListModel *m_list;
    bool m_isScanning = false;
    bool m_isRestoring = false;
    std::optional<backup::CopyProgress> m_restoreProgress;
    bool m_isDeleting = false;
    std::optional<quint64> m_freeBytes;
    std::optional<DriveBudget> m_budget;
    quint64 m_scanGeneration = 0;
};

// Human-readable size: "0 B", "12 KB", "3.4 MB", "1.2 GB".
QString formatSize(quint64 bytes);
// A failure's text as a sentence of the message bar, without its own final full stop.
QString sentenceOf(const char *what);

} // namespace kestrane
