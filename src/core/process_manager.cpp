#include "core/process_manager.h"

namespace kestrane {

GameProcessManager::GameProcessManager(ConfigManager *config, BackupManager *backupManager, QObject *parent)
    : ObservableModel(parent)
    , m_config(config)
    , m_backupManager(backupManager)
{
}

QCoro::Task<> GameProcessManager::launchGame()
{
    co_return;
}

void GameProcessManager::launch()
{
    launchGame();
}

} // namespace kestrane
