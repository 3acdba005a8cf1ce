// The shell wired into start-up: the tray, the root following the game, and how the program ends.
#include "app/app_root.h"
#include "app/application.h"
#include "app/kestrane_app.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "support/app_under_test.h"
#include "support/failing_file_system.h"
#include "support/fake_tray_service.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QQuickWindow>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>

using namespace kestrane;
using namespace kestrane::test;

namespace {

constexpr int stillRunning = 99;

struct Shell : ::testing::Test {
    // Starts the application with the fake tray and a game that runs when the test says so.
    void start(std::function<void()> exitProgram = {}, std::function<void(ApplicationOptions &)> adjust = {})
    {
        ApplicationOptions options = optionsWithFakeTray(dir.path(), tray);
        options.exitProgram = std::move(exitProgram);
        options.isGameRunning = [this](const GameProcessManager &) { return gameRunning; };
        if (adjust)
            adjust(options);
        app = std::make_unique<Application>(options);
        startAndShow(*app);
        window = app->window();
        ASSERT_TRUE(waitUntil([&] { return app->appRoot()->processManager(); }));
    }

    void setGameRunning(bool running)
    {
        gameRunning = running;
        Q_EMIT app->processManager()->changed();
    }

    // Runs the application's event loop as main() does, until the program ends or a watchdog
    // (far beyond what the step needs) reports that it is still running.
    int runEventLoop(std::function<void()> step)
    {
        QTimer::singleShot(0, window, step);
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(stillRunning); });
        watchdog.start(500);
        return QApplication::exec();
    }

    QTemporaryDir dir;
    FakeTrayService *tray = nullptr;
    bool gameRunning = false;
    std::unique_ptr<Application> app;
    QQuickWindow *window = nullptr;
};

TEST_F(Shell, StartUpSetsUpTheTrayAndFollowsTheGame)
{
    start();
    EXPECT_EQ(tray->icon, QDir(dir.path()).absoluteFilePath("assets/kestrane.ico"));
    EXPECT_EQ(tray->toolTip, "Kestrane");
    EXPECT_EQ(tray->menu.size(), 3);
    EXPECT_EQ(app->appRoot()->processManager(), app->processManager());

    setGameRunning(true);
    EXPECT_FALSE(window->isVisible());
    ASSERT_TRUE(tray->chooseKey("show_window"));
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(app->appRoot()->hiddenForGame());
    setGameRunning(false);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(app->appRoot()->hiddenForGame());
}

TEST_F(Shell, ClosingTheWindowEndsTheProgram)
{
    start();
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
    EXPECT_EQ(runEventLoop([&] { window->close(); }), 0);
}

TEST_F(Shell, HidingTheWindowForAGameDoesNotEndTheProgram)
{
    start();
    EXPECT_EQ(runEventLoop([&] { setGameRunning(true); }), stillRunning);
    EXPECT_FALSE(window->isVisible());
}

TEST_F(Shell, ExitEndsTheProgramAtOnceWhileTheGameRuns)
{
    start(); // the production exit
    EXPECT_EQ(runEventLoop([&] {
        setGameRunning(true);
        ASSERT_TRUE(tray->chooseKey("exit_app"));
    }),
        0);
}

// The periods the real program runs with, not those the other tests inject.
TEST_F(Shell, TheRealProgramPollsEveryFiveSecondsAndCountsTheIntervalInMinutes)
{
    start();
    EXPECT_EQ(app->processManager()->pollPeriod(), std::chrono::milliseconds(5000));
    EXPECT_EQ(app->backupManager()->minuteLength(), std::chrono::milliseconds(60000));
}

// "Exit" while a large copy runs: the program ends without waiting for the copy, which
// stops at its next file and leaves no copy with a final name.
TEST_F(Shell, ExitDuringALargeCopyEndsWithoutWaitingForIt)
{
    const QString game = dir.filePath("game/forzahorizon6.exe");
    const QString saves = dir.filePath("saves");
    const QString backups = dir.filePath("backups");
    writeFile(game, "exe");
    for (int i = 0; i < 300; ++i)
        writeFile(saves + QStringLiteral("/bulk/f%1.dat").arg(i), "data");
    QDir().mkpath(backups);
    writeSettings(dir.path(), { game, saves, backups });
    std::atomic<int> copied { 0 };
    start({}, [&](ApplicationOptions &options) {
        options.makeBackupManager = [&](ConfigManager *config) {
            BackupManagerOptions backupOptions;
            // About six seconds for the whole copy.
            auto files = std::make_shared<FailingFileSystem>();
            files->at(backup::FileSystem::Operation::Copy, FailingFileSystem::everyCall,
                [&](const std::filesystem::path &, const std::filesystem::path &) {
                    QThread::msleep(20);
                    ++copied;
                });
            backupOptions.files = files;
            return std::make_unique<BackupManager>(config, backupOptions);
        };
    });
    std::optional<std::string> failure;
    [](BackupManager *backups, std::optional<std::string> *failure) -> QCoro::Task<> {
        try {
            co_await backups->takeManualBackup();
        } catch (const std::exception &e) {
            *failure = e.what();
        }
    }(app->backupManager(), &failure);
    ASSERT_TRUE(waitUntil([&] { return copied >= 5; }));

    // Asked first, since a copy runs; once confirmed, the end does not wait for the copy.
    EXPECT_EQ(runEventLoop([&] {
        ASSERT_TRUE(tray->chooseKey("exit_app"));
        QObject *dialog = app->window()->findChild<QObject *>("exitDialog");
        ASSERT_TRUE(dialog && dialog->property("visible").toBool());
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    }),
        0);
    const int copiedAtExit = copied;
    app.reset(); // what main() does after its event loop
    EXPECT_LE(copied - copiedAtExit, 1);
    EXPECT_LT(copied, 300);
    for (const QString &name : QDir(backups + "/manual-save").entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        EXPECT_TRUE(name.endsWith(".incomplete")) << name.toStdString();

    // Whatever a harder end left behind, the next start removes.
    QDir().mkpath(backups + "/manual-save/20250101_000000_savefile.incomplete/bulk");
    start();
    ASSERT_TRUE(waitUntil([&] { return QDir(backups + "/manual-save").isEmpty(); }));
}

} // namespace
