#pragma once

#include "core/observable_model.h"

#include <QCoroTask>

namespace kestrane {

class BackupManager;
class ConfigManager;

// Starts the game and follows its process.
class GameProcessManager : public ObservableModel {
    Q_OBJECT
    Q_PROPERTY(bool isGameRunning READ isGameRunning NOTIFY changed)

public:
    GameProcessManager(ConfigManager *config, BackupManager *backupManager, QObject *parent = nullptr);

    QCoro::Task<> launchGame();
    // For the dashboard: starts launchGame without waiting for it.
    Q_INVOKABLE void launch();

    bool isGameRunning() const { return m_isGameRunning; }

private:
    ConfigManager *m_config;
    BackupManager *m_backupManager;
    bool m_isGameRunning = false;
};

} // namespace kestrane
