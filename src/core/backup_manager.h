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

// Runs the backups of a game run and the manual copies.
class BackupManager : public ObservableModel {
    Q_OBJECT
    Q_PROPERTY(qint64 totalBackupsSession READ totalBackupsSession NOTIFY changed)
    Q_PROPERTY(QVariant lastBackupTime READ lastBackupTimeValue NOTIFY changed)
    Q_PROPERTY(bool isWatching READ isWatching NOTIFY changed)

public:
    explicit BackupManager(ConfigManager *config, QObject *parent = nullptr);

    QCoro::Task<> startWatchingAndTakeFirstBackup();
    void stopWatching();
    QCoro::Task<> takeManualBackup();

    void setTrayTooltip(TrayTooltip *tray) { m_tray = tray; }

    qint64 totalBackupsSession() const { return m_totalBackupsSession; }
    const std::optional<QDateTime> &lastBackupTime() const { return m_lastBackupTime; }
    bool isWatching() const { return m_isWatching; }

private:
    QVariant lastBackupTimeValue() const;

    ConfigManager *m_config;
    TrayTooltip *m_tray = nullptr;
    qint64 m_totalBackupsSession = 0;
    std::optional<QDateTime> m_lastBackupTime;
    bool m_isWatching = false;
};

} // namespace kestrane
