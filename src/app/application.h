#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <memory>

class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;

namespace kestrane {

class BackupManager;
class ConfigManager;
class GameProcessManager;

struct ApplicationOptions {
    // Folder of the running executable; empty means the real one.
    QString executableFolder;
};

// The start-up sequence and the program-wide objects it creates.
class Application : public QObject {
    Q_OBJECT
public:
    explicit Application(ApplicationOptions options = {}, QObject *parent = nullptr);
    ~Application() override;

    // Prepares the window (not awaited), loads the configuration, creates and registers
    // the models, then starts the view tree.
    QCoro::Task<> start();

    QQmlApplicationEngine &engine() { return *m_engine; }
    QQuickWindow *window() const { return m_window; }
    ConfigManager *config() const { return m_config.get(); }
    BackupManager *backupManager() const { return m_backupManager.get(); }
    GameProcessManager *processManager() const { return m_processManager.get(); }

    // The Application that owns a QML engine; the model singletons are looked up through it.
    static Application *of(const QQmlEngine *engine);

private:
    ApplicationOptions m_options;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    std::unique_ptr<ConfigManager> m_config;
    std::unique_ptr<BackupManager> m_backupManager;
    std::unique_ptr<GameProcessManager> m_processManager;
};

// Registers the bundled fonts once; the theme names their families.
void loadBundledFonts();

} // namespace kestrane
