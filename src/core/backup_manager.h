#pragma once

#include "core/clock.h"
#include "core/observable_model.h"
#include "core/tray_tooltip.h"

#include <QCoroTask>
#include <QDateTime>
#include <QVariant>

#include <optional>

namespace kestrane {

class ConfigManager;

// What a manual backup did, for the dashboard's message.
struct ManualBackupResult {
    enum class Outcome {
        Created,        // a copy was made (possibly with skipped files)
        NotConfigured,  // the configuration is incomplete or a configured path vanished: no copy
        AlreadyRunning, // a manual backup was still running: no second copy
    };
    Outcome outcome = Outcome::Created;
    int skippedFiles = 0;
};

// Runs the backups of a game run and the manual copies.
class BackupManager : public ObservableModel {
    Q_OBJECT
    Q_PROPERTY(qint64 totalBackupsSession READ totalBackupsSession NOTIFY changed)
    Q_PROPERTY(QVariant lastBackupTime READ lastBackupTimeValue NOTIFY changed)
    Q_PROPERTY(bool isWatching READ isWatching NOTIFY changed)
    Q_PROPERTY(bool isManualBackupRunning READ isManualBackupRunning NOTIFY changed)
    Q_PROPERTY(int lastSkippedFiles READ lastSkippedFiles NOTIFY changed)

public:
    explicit BackupManager(ConfigManager *config, QObject *parent = nullptr);

    // Virtual so that the game supervision can be tested against a backup run that fails.
    virtual QCoro::Task<> startWatchingAndTakeFirstBackup();
    virtual void stopWatching();
    // Errors of the copy pass to the caller.
    QCoro::Task<ManualBackupResult> takeManualBackup();

    void setTrayTooltip(TrayTooltip *tray) { m_tray = tray; }

    qint64 totalBackupsSession() const { return m_totalBackupsSession; }
    const std::optional<QDateTime> &lastBackupTime() const { return m_lastBackupTime; }
    bool isWatching() const { return m_isWatching; }
    bool isManualBackupRunning() const { return m_isManualBackupRunning; }
    // Files skipped (in use) by the most recent counted backup.
    int lastSkippedFiles() const { return m_lastSkippedFiles; }

private:
    QVariant lastBackupTimeValue() const;

    ConfigManager *m_config;
    TrayTooltip *m_tray = nullptr;
    qint64 m_totalBackupsSession = 0;
    std::optional<QDateTime> m_lastBackupTime;
    bool m_isWatching = false;
    bool m_isManualBackupRunning = false;
    int m_lastSkippedFiles = 0;
};

} // namespace kestrane
