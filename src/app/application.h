#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;

namespace kestrane {

class AppRoot;
class BackupManager;
class ConfigManager;
class GameProcessManager;
class KestraneApp;
class SecondPlaceManager;
class TrayService;

struct ApplicationOptions {
    // Folder of the running executable; empty means the real one.
    QString executableFolder;
    // The notification-area service; empty means the platform's tray.
    std::function<std::unique_ptr<TrayService>()> makeTray;
    // Ends the program at once ("Exit" in the tray); empty means leaving the event loop.
    std::function<void()> exitProgram;
    // The models behind their public APIs, for tests that inject clocks, periods or a fake
    // game platform; empty means the production ones.
    std::function<std::unique_ptr<BackupManager>(ConfigManager *)> makeBackupManager;
    std::function<std::unique_ptr<GameProcessManager>(ConfigManager *, BackupManager *)> makeProcessManager;
    // Where copies also go off the PC; empty means the production one (the player's rclone).
    std::function<std::unique_ptr<SecondPlaceManager>(ConfigManager *, BackupManager *)> makeSecondPlace;
    // How the root reads whether a game runs; empty means GameProcessManager::isGameRunning.
    std::function<bool(const GameProcessManager &)> isGameRunning;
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
    SecondPlaceManager *secondPlace() const { return m_secondPlace.get(); }
    TrayService *tray() const { return m_tray.get(); }
    KestraneApp *kestraneApp() const { return m_kestraneApp.get(); }
    AppRoot *appRoot() const { return m_appRoot.get(); }
    // The tray icon file: kestrane.ico in the asset folder beside the executable.
    QString trayIconPath() const;

    // The Application that owns a QML engine; the model singletons are looked up through it.
    static Application *of(const QQmlEngine *engine);

    // What leaving now would stop (a protected game run, a copy, a restore), as the question
    // to ask first; empty when nothing would, and the program may end at once.
    Q_INVOKABLE QString exitQuestion() const;
    // Ends the program now: the window's close or the tray's "Exit", asked and confirmed.
    Q_INVOKABLE void exitNow();
    // The tray's "Exit": at once when nothing would stop, otherwise the window asks first.
    void requestExit();
    // Another start of Kestrane (from `folder`) handed over to this one: the window comes
    // forward, and says so when that start was another copy of Kestrane, from elsewhere.
    void showForSecondStart(const QString &folder);
    // The question was answered "Keep Running": a window brought back only to ask goes
    // away again while the game runs, rather than staying over it.
    Q_INVOKABLE void keepRunning();

private:
    QString executableFolder() const;
    bool gameRuns() const;
    // A problem found outside any copy the player asked for (damage a self-check found, a
    // drive that fills), told once where the player is.
    void tellWhereThePlayerIs(const QString &kind, const QString &sentence);

    ApplicationOptions m_options;
    // Taken down by the destructor before the models, once the backup manager no longer writes to it.
    std::unique_ptr<TrayService> m_tray;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
    std::unique_ptr<ConfigManager> m_config;
    std::unique_ptr<BackupManager> m_backupManager;
    std::unique_ptr<GameProcessManager> m_processManager;
    std::unique_ptr<SecondPlaceManager> m_secondPlace;
    std::unique_ptr<KestraneApp> m_kestraneApp;
    std::unique_ptr<AppRoot> m_appRoot;
    std::function<void()> m_exitNow;
    bool m_shownToAsk = false;
};

// Registers the bundled fonts once; the theme names their families.
void loadBundledFonts();

} // namespace kestrane
