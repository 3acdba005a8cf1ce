// The shell wired into start-up: the tray, the root following the game, and how the program ends.
#include "app/app_root.h"
#include "app/application.h"
#include "app/kestrane_app.h"
#include "core/backup_manager.h"
#include "core/process_manager.h"
#include "support/fake_tray_service.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QQuickWindow>
#include <QTimer>

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

constexpr int stillRunning = 99;

struct Shell : ::testing::Test {
    // Starts the application with the fake tray and a game that runs when the test says so.
    void start(std::function<void()> exitProgram = {})
    {
        ApplicationOptions options;
        options.executableFolder = dir.path();
        options.makeTray = [this] {
            auto fake = std::make_unique<FakeTrayService>();
            tray = fake.get();
            return fake;
        };
        options.exitProgram = std::move(exitProgram);
        options.isGameRunning = [this](const GameProcessManager &) { return gameRunning; };
        app = std::make_unique<Application>(options);
        runTask([&] { return app->start(); });
        window = app->window();
        ASSERT_TRUE(waitUntil([&] { return window->isVisible() && app->appRoot()->processManager(); }));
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

} // namespace
