#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>

namespace kestrane {

class BackupManager;
class ConfigManager;
class GameProcessManager;

// The state of the Backups page: the list of backups and the restore of one of them.
class BackupsController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *config READ config WRITE setConfig NOTIFY modelsChanged)
    Q_PROPERTY(QObject *backupManager READ backupManager WRITE setBackupManager NOTIFY modelsChanged)
    Q_PROPERTY(QObject *processManager READ processManager WRITE setProcessManager NOTIFY modelsChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY stateChanged)
    Q_PROPERTY(bool isRestoring READ isRestoring NOTIFY stateChanged)
    Q_PROPERTY(QVariantList backups READ backups NOTIFY stateChanged)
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

    bool isScanning() const { return m_isScanning; }
    bool isRestoring() const { return m_isRestoring; }
    const QVariantList &backups() const { return m_backups; }
    QString saveFolder() const;
    QString restoreBlockedReason() const;

    // Scans the backup folder off the GUI thread.
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void openFolder(const QString &path);
    // Restores the listed backup at `index` (after the page has asked for confirmation).
    Q_INVOKABLE void restore(int index);

Q_SIGNALS:
    void modelsChanged();
    void stateChanged();
    void restoreFinished(bool success, const QString &message);

private:
    QPointer<ConfigManager> m_config;
    QPointer<BackupManager> m_backupManager;
    QPointer<GameProcessManager> m_processManager;
    QVariantList m_backups;
    bool m_isScanning = false;
    bool m_isRestoring = false;
    quint64 m_scanGeneration = 0;
};

// Human-readable size: "0 B", "12 KB", "3.4 MB", "1.2 GB".
QString formatSize(quint64 bytes);

} // namespace kestrane
