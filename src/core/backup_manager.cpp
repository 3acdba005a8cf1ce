#include "core/backup_manager.h"

#include "core/config_manager.h"

namespace kestrane {

BackupManager::BackupManager(ConfigManager *config, QObject *parent)
    : ObservableModel(parent)
    , m_config(config)
{
}

QCoro::Task<> BackupManager::startWatchingAndTakeFirstBackup()
{
    co_return;
}

void BackupManager::stopWatching()
{
    m_isWatching = false;
    notify();
}

QCoro::Task<ManualBackupResult> BackupManager::takeManualBackup()
{
    co_return ManualBackupResult{ManualBackupResult::Outcome::NotConfigured, 0};
}

QVariant BackupManager::lastBackupTimeValue() const
{
    return m_lastBackupTime ? QVariant(*m_lastBackupTime) : QVariant();
}

} // namespace kestrane
