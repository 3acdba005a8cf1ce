// The window's visibility while a game runs, driven by game notifications and the tray menu,
// on a real window under the offscreen platform.
#include "app/app_root.h"
#include "app/kestrane_app.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "support/fake_tray_service.h"
#include "support/test_support.h"

#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class WindowFollowsGame : public ::testing::Test {
protected:
    void SetUp() override
    {
        window.resize(320, 240);
        QObject::connect(&window, &QWindow::visibleChanged, [this](bool visible) {
            events << (visible ? "show" : "hide");
            // As on a desktop: once the window is gone, something else (the game) has the focus.
            if (!visible)
                activateElsewhere();
        });
        QObject::connect(&window, &QWindow::activeChanged, [this] {
            if (window.isActive())
                events << "focus";
        });
        showFresh();
    }

    void showFresh()
    {
        root.reset();
        running = false; // a root that starts while a game runs hides the window at once
        window.show();
        elsewhere.hide();
        window.requestActivate();
        ASSERT_TRUE(waitUntil([&] { return window.isExposed() && window.isActive(); }));
        settle();
        events.clear();
    }

    // Creates the root's state and lets a frame pass, after which it follows the game.
    void startFollowing()
    {
        root = std::make_unique<AppRoot>(
            &window, [this] { return &processManager; }, [this](const GameProcessManager &) { return running; });
        ASSERT_TRUE(waitUntil([&] { return root->processManager() == &processManager; }));
    }

    void notify(bool isRunning)
    {
        running = isRunning;
        Q_EMIT processManager.changed();
    }

    void activateElsewhere()
    {
        elsewhere.show();
        elsewhere.requestActivate();
    }

    // Lets the platform deliver what the requests caused (activation is asynchronous).
    void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }

    QTemporaryDir dir;
    ConfigManager config { dir.path() };
    BackupManager backupManager { &config };
    GameProcessManager processManager { &config, &backupManager };
    bool running = false;
    QStringList events; // outlives the windows, whose destruction still reports
    QQuickWindow elsewhere; // stands for the game or any other program in front
    QQuickWindow window;
    FakeTrayService tray;
    KestraneApp app { tray, &window, dir.filePath("assets/kestrane.ico"), [] {} };
    std::unique_ptr<AppRoot> root;
};

TEST_F(WindowFollowsGame, FollowsTheTransitionsOfGameAndTray)
{
    // R: a run starts, S: the run ends (or a launch failed), D: tray "Show Dashboard",
    // O: the user brings another window to the front.
    struct Case {
        const char *steps;
        const char *expectedEvents;
        bool visible;
        bool hiddenForGame;
    };
    const Case cases[] = {
        { "R", "hide", false, true },
        { "S", "", true, false }, // a failed launch: no hide, no show
        { "RS", "hide show focus", true, false },
        { "RR", "hide", false, true },
        { "RSS", "hide show focus", true, false },
        { "RD", "hide show focus", true, true },
        { "RDD", "hide show focus", true, true },
        { "RDOS", "hide show focus focus", true, false }, // the run's end brings it to the front
        { "RDSR", "hide show focus hide", false, true }, // a second run hides it again
        { "OD", "focus", true, false },
        { "RSRS", "hide show focus hide show focus", true, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        showFresh();
        startFollowing();
        for (const char *step = c.steps; *step; ++step) {
            switch (*step) {
            case 'R':
                notify(true);
                break;
            case 'S':
                notify(false);
                break;
            case 'D':
                ASSERT_TRUE(tray.chooseKey("show_window"));
                break;
            case 'O':
                activateElsewhere();
                ASSERT_TRUE(waitUntil([&] { return elsewhere.isActive(); }));
                break;
            }
            settle();
        }
        EXPECT_EQ(events.join(' ').toStdString(), c.expectedEvents);
        EXPECT_EQ(window.isVisible(), c.visible);
        EXPECT_EQ(root->hiddenForGame(), c.hiddenForGame);
    }
}

TEST_F(WindowFollowsGame, TwoQuickNotificationsHideThenShowAndFocusInOrder)
{
    // A run whose backup start fails: both notifications arrive before any event is processed.
    startFollowing();
    notify(true);
    EXPECT_TRUE(root->hiddenForGame());
    notify(false);
    EXPECT_FALSE(root->hiddenForGame());
    ASSERT_TRUE(waitUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events.join(' ').toStdString(), "hide show focus");
    EXPECT_TRUE(window.isVisible());
}

TEST_F(WindowFollowsGame, AGameJoinedBeforeTheFirstFrameHidesTheWindowAtThatFrame)
{
    // A game found running at start-up is joined as soon as the model exists.
    running = true;
    startFollowing();
    EXPECT_TRUE(root->hiddenForGame());
    ASSERT_TRUE(waitUntil([&] { return !window.isVisible(); }));
    notify(false);
    ASSERT_TRUE(waitUntil([&] { return window.isVisible() && window.isActive(); }));
    EXPECT_EQ(events.join(' ').toStdString(), "hide show focus");
}

TEST_F(WindowFollowsGame, NotFollowingBeforeTheFirstFrame)
{
    window.hide(); // no frame can be drawn
    root = std::make_unique<AppRoot>(
        &window, [this] { return &processManager; }, [this](const GameProcessManager &) { return running; });
    settle();
    EXPECT_EQ(root->processManager(), nullptr);
    window.show();
    ASSERT_TRUE(waitUntil([&] { return root->processManager() == &processManager; }));
    events.clear();
    notify(true);
    EXPECT_EQ(events.join(' ').toStdString(), "hide");
}

TEST_F(WindowFollowsGame, AWindowMinimizedWhenTheRunStartedComesBackRestored)
{
    startFollowing();
    window.showMinimized();
    notify(true);
    notify(false);
    ASSERT_TRUE(waitUntil([&] { return window.isActive(); }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowStates() & Qt::WindowMinimized);
}

TEST_F(WindowFollowsGame, ADisposedRootNoLongerListens)
{
    startFollowing();
    root.reset();
    notify(true);
    EXPECT_TRUE(window.isVisible());
}

} // namespace
