// A whole game run through the real application wiring, on Linux: the native game platform
// starts a stand-in game program named like the game, and the test ends it by hand.
#include "app/app_root.h"
#include "app/application.h"
#include "app/dashboard_controller.h"
#include "base/game_platform.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "support/app_under_test.h"
#include "support/failing_file_system.h"
#include "support/fake_game_platform.h"
#include "support/fake_tray_service.h"
#include "support/test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

using namespace kestrane;
using namespace kestrane::test;
using namespace std::chrono_literals;

namespace {

// The names in a folder, without the checksum list each backup keeps beside itself.
QStringList entries(const QString &folder)
{
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    names.removeIf([&](const QString &name) {
        // A copy's record of being read back, or that record being written, is no copy.
        if (name.contains(QStringLiteral("_savefile.verified")))
            return true;
        return name.endsWith(QStringLiteral(".xxh128")) && QFileInfo(QDir(folder).filePath(name.chopped(7))).isDir();
    });
    return names;
}

TEST(GameRun, FromLaunchToTheWindowComingBack)
{
    namespace fs = std::filesystem;
    QTemporaryDir dir;
    const QString gameFolder = dir.filePath("Steam Library/common/Forza Horizon 6");
    const std::string gameFileName = uniqueGameFileName();
    const QString game = gameFolder + "/" + QString::fromStdString(gameFileName);
    const QString saves = dir.filePath("saves");
    const QString backups = dir.filePath("backups");
    QDir().mkpath(gameFolder);
    fs::copy_file(fs::path(KESTRANE_FAKE_GAME), fs::path(game.toStdU16String()));
    // A test that fails half-way still ends the stand-in game.
    const auto quitGame = qScopeGuard([&] { writeFile(gameFolder + "/quit", "quit"); });
    writeFile(saves + "/profile/slot1.sav", "lap times");
    writeFile(saves + "/settings.cfg", "graphics=ultra");
    QDir().mkpath(backups);
    writeSettings(dir.path(), { game, saves, backups, "1" });

    FakeTrayService *tray = nullptr;
    auto platform = std::make_shared<WatchedGamePlatform>(gameFileName);
    // The supervision's clock stands still until the test moves it past the grace period.
    ManualClock clock;
    ApplicationOptions options = optionsWithFakeTray(dir.path(), tray);
    superviseWith(options, platform, clock.clock(), 50ms, 300ms);
    Application app(options);
    runTask([&] { return app.start(); });
    QQuickWindow *window = app.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActive() && app.appRoot()->processManager(); }));
    auto *root = window->findChild<QQuickItem *>("appRoot");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->property("content").toString(), "dashboard");
    EXPECT_EQ(tray->toolTip, "Kestrane");
    BackupManager *backupManager = app.backupManager();

    // What the session count was when the run's backups reported that they watch.
    qint64 countWhenWatching = -1;
    QObject::connect(backupManager, &BackupManager::changed, [&] {
        if (backupManager->isWatching() && countWhenWatching < 0)
            countWhenWatching = backupManager->totalBackupsSession();
    });

    // Launch from the dashboard: the window steps aside.
    QQuickItem *dashboard = findItem(window->contentItem(), "dashboardScreen");
    ASSERT_TRUE(dashboard);
    QQuickItem *launchButton = findItem(dashboard, "mainButton");
    ASSERT_TRUE(launchButton);
    const QPointF centre = launchButton->mapToScene(QPointF(launchButton->width() / 2, launchButton->height() / 2));
    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    ASSERT_TRUE(waitUntil([&] { return app.processManager()->isGameRunning(); }));
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));
    EXPECT_TRUE(app.appRoot()->hiddenForGame());

    // The launch copy and the first mirror are on disk; only the launch copy counted.
    ASSERT_TRUE(waitUntil([&] { return backupManager->isWatching(); }));
    EXPECT_EQ(countWhenWatching, 1);
    const QStringList launchCopies = entries(backups + "/first-boot");
    ASSERT_EQ(launchCopies.size(), 1);
    EXPECT_TRUE(launchCopies.first().endsWith("_savefile"));
    EXPECT_EQ(readFile(backups + "/first-boot/" + launchCopies.first() + "/profile/slot1.sav"), "lap times");
    EXPECT_EQ(readFile(backups + "/current-save/settings.cfg"), "graphics=ultra");
    EXPECT_EQ(readFile(backups + "/current-save/profile/slot1.sav"), "lap times");

    // A mirror tick counts and carries the newer save.
    writeFile(saves + "/profile/slot1.sav", "new lap record");
    ASSERT_TRUE(waitUntil([&] {
        return backupManager->totalBackupsSession() >= 2
            && readFile(backups + "/current-save/profile/slot1.sav") == "new lap record";
    }));

    // The game is found while it runs, so a clock long past the grace period changes nothing.
    // Polls do not overlap: once the fourth list after the jump is asked for, three polls
    // (the misses that would end a run) have been judged by the new clock.
    ASSERT_TRUE(waitUntil([&] { return platform->sawGame(); }, 20000)) << "the game never showed up";
    const int queries = platform->queryCount();
    clock.set(clock.now().addSecs(3600));
    ASSERT_TRUE(waitUntil([&] { return platform->queryCount() >= queries + 4; }));
    EXPECT_TRUE(app.processManager()->isGameRunning());
    EXPECT_FALSE(window->isVisible());

    // The game exits: the run ends and the window comes back in front.
    writeFile(gameFolder + "/quit", "quit");
    ASSERT_TRUE(waitUntil([&] { return !app.processManager()->isGameRunning(); }, 20000));
    EXPECT_FALSE(backupManager->isWatching());
    EXPECT_FALSE(backupManager->mirrorPeriod());
    EXPECT_TRUE(waitUntil([&] { return window->isVisible() && window->isActive(); }));
    EXPECT_FALSE(app.appRoot()->hiddenForGame());

    // The dashboard and the tray tell the session's story. A refresh already under way when
    // the run ended may still count (it ends before the queue's next job); none starts afterwards.
    runTask([&]() -> QCoro::Task<> { co_await backupManager->runExclusive([] {}); });
    const qint64 count = backupManager->totalBackupsSession();
    ASSERT_TRUE(backupManager->lastBackupTime());
    const QString time = backupManager->lastBackupTime()->toString("HH:mm:ss");
    EXPECT_EQ(tray->toolTip, "Kestrane - Last backup: " + time);
    dashboard = findItem(window->contentItem(), "dashboardScreen");
    ASSERT_TRUE(dashboard);
    const auto textOf = [&](const char *name) {
        QQuickItem *item = findItem(dashboard, QString::fromLatin1(name));
        EXPECT_TRUE(item) << name;
        return item ? item->property("text").toString() : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return textOf("gameStatusValue") == "STOPPED"; }));
    EXPECT_EQ(textOf("lastBackupValue"), time);
    EXPECT_EQ(textOf("sessionBackupsValue"), QString::number(count));
    EXPECT_EQ(textOf("mainButton"), "LAUNCH GAME");
    EXPECT_TRUE(findItem(dashboard, "mainButton")->isEnabled());
}

} // namespace

namespace {

// A run through the real wiring with a scripted process list and a copy that fails where told.
class FailingRun : public ::testing::Test {
protected:
    FailingRun()
    {
        writeFile(game, "exe");
        writeFile(saves + "/profile/slot1.sav", "lap times");
        QDir().mkpath(backups);
        writeSettings(dir.path(), { game, saves, backups, "1" });
        platform->setListHandler([this](int) { return gameRuns ? std::string("forzahorizon6.exe\n") : std::string(); });
        options.makeBackupManager = [this](ConfigManager *config) {
            BackupManagerOptions backupOptions;
            backupOptions.clock = clock.clock();
            backupOptions.minute = 100ms;
            auto files = std::make_shared<FailingFileSystem>();
            files->at(backup::FileSystem::Operation::Copy, FailingFileSystem::everyCall,
                [this](const std::filesystem::path &from, const std::filesystem::path &) {
                    if (unreadable && from.filename() == "slot1.sav")
                        throw std::system_error(std::make_error_code(std::errc::permission_denied), "unreadable");
                    if (holdNextCopy.exchange(false)) {
                        copyHeld.release();
                        copyReleased.acquire();
                    }
                });
            backupOptions.files = files;
            return std::make_unique<BackupManager>(config, backupOptions);
        };
        options.makeProcessManager = [this](ConfigManager *config, BackupManager *backupManager) {
            return std::make_unique<GameProcessManager>(config, backupManager, platform, clock.clock(), 50ms);
        };
    }

    void startApp()
    {
        app = std::make_unique<Application>(options);
        runTask([&] { return app->start(); });
        ASSERT_TRUE(waitUntil([&] { return app->window()->isActive() && app->appRoot()->processManager(); }));
    }

    QString textOf(const char *name) const
    {
        QQuickItem *item = findItem(app->window()->contentItem(), QString::fromLatin1(name));
        return item ? item->property("text").toString() : QString();
    }
    // A problem stays on the dashboard until it is answered.
    bool problemShown() const
    {
        QQuickItem *panel = findItem(app->window()->contentItem(), "problemPanel");
        return panel && panel->isVisible();
    }
    DashboardController *dashboardController() const
    {
        QQuickItem *screen = findItem(app->window()->contentItem(), "dashboardScreen");
        return screen ? screen->findChild<DashboardController *>("dashboardController") : nullptr;
    }
    void dismissProblem()
    {
        if (DashboardController *controller = dashboardController())
            controller->dismissProblem();
    }

    QTemporaryDir dir;
    QString game = dir.filePath("Forza Horizon 6/forzahorizon6.exe");
    QString saves = dir.filePath("saves");
    QString backups = dir.filePath("backups");
    std::shared_ptr<FakeGamePlatform> platform = std::make_shared<FakeGamePlatform>();
    ManualClock clock;
    std::atomic<bool> gameRuns { false };
    std::atomic<bool> unreadable { false };
    // Set, the next file copied waits for copyReleased after it has told copyHeld.
    std::atomic<bool> holdNextCopy { false };
    QSemaphore copyHeld;
    QSemaphore copyReleased;
    FakeTrayService *tray = nullptr;
    ApplicationOptions options = optionsWithFakeTray(dir.path(), tray);
    std::unique_ptr<Application> app;
    LogCapture log;
};

TEST_F(FailingRun, TheTrayTellsWhileTheGameRunsAndTheDashboardRemembersAfterwards)
{
    unreadable = true;
    startApp();
    platform->setStartHandler([this](const std::string &) { gameRuns = true; });
    app->processManager()->launch();
    ASSERT_TRUE(waitUntil([&] { return app->backupManager()->isWatching(); }));

    // Told at once, and only once however many ticks fail the same way.
    ASSERT_EQ(tray->messages.size(), 2);
    EXPECT_TRUE(tray->messages[0].startsWith("Kestrane could not copy 1 file into the launch backup ("));
    EXPECT_TRUE(tray->messages[1].startsWith("Kestrane could not copy 1 file into the latest mirror ("));
    // The copies hold the rest of the saves: the tooltip says how much is missing, in the words
    // of the tray on short lines.
    EXPECT_TRUE(tray->toolTip.section('\n', 0, 0).startsWith("Kestrane - Backup incomplete at 12:00:00 (1 of "))
        << tray->toolTip.toStdString();
    EXPECT_EQ(tray->toolTip.section('\n', 1).remove('\n').remove(' '), QString(tray->messages.last()).remove(' '));
    const auto incompleteRefreshes = [&] {
        return std::count_if(log.lines().begin(), log.lines().end(),
            [](const QString &line) { return line.startsWith("Mirror refresh is incomplete"); });
    };
    const auto before = incompleteRefreshes();
    ASSERT_TRUE(waitUntil([&] { return incompleteRefreshes() >= before + 2; }));
    EXPECT_EQ(tray->messages.size(), 2);

    // The game ends; the window returns and says what went wrong.
    gameRuns = false;
    clock.set(clock.now().addSecs(3600));
    ASSERT_TRUE(waitUntil([&] { return !app->processManager()->isGameRunning(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return app->window()->isVisible() && problemShown(); }));
    // Each problem once, as the tray told it.
    EXPECT_EQ(textOf("problemText"), tray->messages.join(' '));
    EXPECT_EQ(textOf("gameStatusValue"), "STOPPED");
    EXPECT_EQ(textOf("lastBackupValue"), "Never");
    EXPECT_TRUE(textOf("lastBackupFailure").startsWith("failed at 1"));
    saveShot(app->window(), "dashboard-after-failed-run.png");

    // The next good copy clears the failure from the card and the tooltip.
    unreadable = false;
    clock.set(clock.now().addSecs(60));
    runTask([&]() -> QCoro::Task<> { co_await app->backupManager()->takeManualBackup(); });
    EXPECT_EQ(textOf("lastBackupValue"), "13:01:00");
    EXPECT_EQ(textOf("lastBackupFailure"), "");
    EXPECT_FALSE(problemShown());
    EXPECT_TRUE(waitUntil([&] { return tray->toolTip == "Kestrane - Last backup: 13:01:00"; }))
        << tray->toolTip.toStdString();
}

// The panel says what really happened: a failure that a later copy of the run answered is
// not told as if the run had gone unprotected.
TEST_F(FailingRun, ALaterGoodCopyAnswersAnEarlierFailure)
{
    unreadable = true;
    startApp();
    platform->setStartHandler([this](const std::string &) { gameRuns = true; });
    app->processManager()->launch();
    ASSERT_TRUE(waitUntil([&] { return app->backupManager()->isWatching(); }));
    ASSERT_FALSE(app->backupManager()->runProblems().isEmpty());
    tray->chooseKey("show_window");
    ASSERT_TRUE(waitUntil([&] { return problemShown(); }));
    EXPECT_TRUE(textOf("problemText").startsWith("Kestrane could not copy 1 file"))
        << textOf("problemText").toStdString();

    // The next tick copies everything: the failure is answered, on screen too.
    unreadable = false;
    ASSERT_TRUE(waitUntil([&] { return app->backupManager()->totalBackupsSession() >= 1; }));
    EXPECT_TRUE(app->backupManager()->runProblems().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return !problemShown(); }));

    gameRuns = false;
    ASSERT_TRUE(waitUntil([&] { return !app->processManager()->isGameRunning(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return app->window()->isVisible(); }));
    waitUntil([] { return false; }, 200);
    EXPECT_FALSE(problemShown()) << textOf("problemText").toStdString();
    EXPECT_EQ(textOf("gameStatusValue"), "STOPPED");
    EXPECT_EQ(textOf("lastBackupFailure"), "");
    saveShot(app->window(), "dashboard-after-answered-failure.png");
}

// With only the backup drive missing, LAUNCH asks once; the player may play without backups.
TEST_F(FailingRun, OnlyTheBackupDriveMissingOffersToPlayWithoutBackups)
{
    QDir(backups).removeRecursively(); // the drive is unplugged
    startApp();
    ASSERT_EQ(findItem(app->window()->contentItem(), "appRoot")->property("content").toString(), "dashboard");
    platform->setStartHandler([this](const std::string &) { gameRuns = true; });
    QQuickItem *dashboard = findItem(app->window()->contentItem(), "dashboardScreen");
    ASSERT_TRUE(dashboard);
    QObject *dialog = dashboard->findChild<QObject *>("playWithoutBackupsDialog");
    ASSERT_TRUE(dialog);

    // Cancel: nothing starts.
    app->processManager()->launch();
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    const QString question = dialog->findChild<QObject *>("playWithoutBackupsText")->property("text").toString();
    EXPECT_TRUE(question.startsWith("The backup folder " + QDir::toNativeSeparators(backups) + " cannot be found."))
        << question.toStdString();
    saveShot(app->window(), "dashboard-play-without-backups.png");
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_TRUE(platform->startedPaths().empty());

    // Play without backups: the game runs, said once, and nothing is written anywhere.
    app->processManager()->launch();
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    QObject *play = dialog->findChild<QObject *>("playWithoutBackupsButton");
    ASSERT_TRUE(play);
    QMetaObject::invokeMethod(play, "clicked");
    ASSERT_TRUE(waitUntil([&] { return app->processManager()->isGameRunning(); }));
    EXPECT_EQ(platform->startedPaths().size(), 1u);
    EXPECT_EQ(textOf("gameStatusNote"), "Playing without backups");
    EXPECT_FALSE(app->backupManager()->isWatching());
    EXPECT_TRUE(tray->messages.isEmpty());
    // The game is seen before it ends: queries go one at a time, so a second one begun after
    // the run started means the first has answered.
    const int seenFrom = platform->queryCount();
    ASSERT_TRUE(waitUntil([&] { return platform->queryCount() >= seenFrom + 2; }));
    gameRuns = false;
    ASSERT_TRUE(waitUntil([&] { return !app->processManager()->isGameRunning(); }, 20000));
    EXPECT_FALSE(QFileInfo::exists(backups));
    EXPECT_FALSE(problemShown());
}

// The two ways a launch can go wrong, in the words the dashboard uses. A game that started
// stays a running game whatever its backups do.
TEST_F(FailingRun, ALaunchThatGoesWrongSaysWhyInRed)
{
    struct Case {
        const char *name;
        bool startFails;
        QString expectedStart;
    };
    const Case cases[] = {
        { "start command fails", true, "Could not start the game: the file cannot be run" },
        { "first backups fail", false, "The game is running, but Kestrane could not back it up: " },
    };
    startApp();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dismissProblem();
        if (c.startFails) {
            platform->setStartHandler([](const std::string &) { throw std::runtime_error("The file cannot be run."); });
            app->processManager()->launch();
            ASSERT_TRUE(waitUntil([&] { return problemShown(); }));
            EXPECT_TRUE(textOf("problemText").startsWith(c.expectedStart)) << textOf("problemText").toStdString();
            EXPECT_FALSE(app->processManager()->isGameRunning());
            EXPECT_EQ(textOf("gameStatusValue"), "STOPPED");
            continue;
        }
        platform->setStartHandler([this](const std::string &) { gameRuns = true; });
        // Where the launch copies and the mirror go.
        writeFile(backups + "/first-boot", "in the way");
        writeFile(backups + "/current-save", "in the way");
        app->processManager()->launch();
        ASSERT_TRUE(waitUntil([&] { return app->backupManager()->isWatching(); }));
        EXPECT_TRUE(app->processManager()->isGameRunning());
        EXPECT_EQ(textOf("gameStatusValue"), "RUNNING");
        EXPECT_EQ(textOf("gameStatusNote"), "Unprotected");
        // The reason is told while the run goes on, whole, for a window brought back from the tray.
        ASSERT_TRUE(waitUntil([&] { return problemShown(); }));
        EXPECT_TRUE(textOf("problemText").startsWith(c.expectedStart)) << textOf("problemText").toStdString();
        ASSERT_EQ(tray->messages.size(), 1);
        EXPECT_TRUE(tray->messages[0].startsWith(c.expectedStart)) << tray->messages[0].toStdString();
        // The run's poll sees the game before it goes (else the run would be one the game never ran).
        const int queries = platform->queryCount();
        ASSERT_TRUE(waitUntil([&] { return platform->queryCount() >= queries + 2; }));

        // When the game has gone, the window returns and says it in red.
        gameRuns = false;
        clock.set(clock.now().addSecs(3600));
        ASSERT_TRUE(waitUntil([&] { return !app->processManager()->isGameRunning(); }, 20000));
        ASSERT_TRUE(waitUntil([&] { return app->window()->isVisible() && problemShown(); }));
        EXPECT_EQ(textOf("problemText"), tray->messages.join(' '));
        EXPECT_TRUE(textOf("problemText").endsWith(".")) << textOf("problemText").toStdString();
        EXPECT_EQ(textOf("gameStatusValue"), "STOPPED");
        EXPECT_EQ(textOf("gameStatusNote"), "");
    }
}

// Leaving while Kestrane protects a run asks first; with nothing to protect it ends at once.
TEST_F(FailingRun, LeavingWhileTheGameIsProtectedAsksFirst)
{
    int exits = 0;
    options.exitProgram = [&] { ++exits; };
    startApp();
    platform->setStartHandler([this](const std::string &) { gameRuns = true; });
    app->processManager()->launch();
    ASSERT_TRUE(waitUntil([&] { return app->backupManager()->isWatching(); }));
    QObject *dialog = app->window()->findChild<QObject *>("exitDialog");
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(waitUntil([&] { return !app->window()->isVisible(); })); // hidden for the game
    // The tray's Exit brings the window back to ask; staying puts it away again, off the
    // game. Its close button is pressed on a window that is shown, and it stays shown.
    struct Way {
        std::function<void()> leave;
        bool visibleAfter;
    };
    const Way ways[] = {
        { [&] { tray->chooseKey("exit_app"); }, false },
        { [&] {
             tray->chooseKey("show_window");
             ASSERT_TRUE(waitUntil([&] { return app->window()->isVisible(); }));
             app->window()->close();
         },
            true },
    };
    for (const Way &way : ways) {
        way.leave();
        ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
        EXPECT_TRUE(app->window()->isVisible());
        EXPECT_TRUE(textOf("exitDialogText")
                        .startsWith("Kestrane is protecting the running game. If you exit, the game plays on "
                                    "without backups."))
            << textOf("exitDialogText").toStdString();
        EXPECT_EQ(exits, 0);
        QMetaObject::invokeMethod(dialog, "reject");
        ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
        EXPECT_EQ(exits, 0);
        EXPECT_TRUE(app->processManager()->isGameRunning());
        EXPECT_TRUE(waitUntil([&] { return app->window()->isVisible() == way.visibleAfter; })) << way.visibleAfter;
    }
    tray->chooseKey("exit_app");
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    QMetaObject::invokeMethod(dialog, "accept");
    EXPECT_TRUE(waitUntil([&] { return exits == 1; }));
}

TEST_F(FailingRun, LeavingWithNothingToProtectIsImmediate)
{
    int exits = 0;
    options.exitProgram = [&] { ++exits; };
    startApp();
    ASSERT_TRUE(waitUntil([&] { return !app->backupManager()->isCopying(); }));
    ASSERT_TRUE(tray->chooseKey("exit_app"));
    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(app->window()->findChild<QObject *>("exitDialog")->property("visible").toBool());
}

// A game that exits at once, or a path the system cannot open: the launch backup is made,
// the grace period and the three misses run as before, and then the dashboard says so. A
// refresh still under way when the run ends counts, but it is no answer to that.
TEST_F(FailingRun, AGameThatNeverRanIsSaidSo)
{
    startApp();
    // The looks before the start answer; the polls of the run wait until the test lets them,
    // so that the run ends only while a tick's refresh is held. The flags outlive the test,
    // as a poll may still come before the app is gone.
    struct Polls {
        std::atomic<bool> started { false }, held { true };
    };
    const auto polls = std::make_shared<Polls>();
    const auto releasePolls = qScopeGuard([polls] { polls->held = false; });
    platform->setStartHandler([polls](const std::string &) { polls->started = true; }); // never in the list
    platform->setListHandler([polls](int) {
        while (polls->started.load() && polls->held.load())
            std::this_thread::sleep_for(1ms);
        return std::string();
    });
    app->processManager()->launch();
    ASSERT_TRUE(waitUntil([&] { return app->backupManager()->isWatching(); }));
    // A tick's refresh copies the changed save, and is held there while the run ends. An
    // executable started here is in the process list once the start command returns: three
    // misses say it did not start, with no grace period to wait through.
    const auto release = qScopeGuard([&] { copyReleased.release(); });
    holdNextCopy = true;
    writeFile(saves + "/profile/slot1.sav", "lap times, one lap more");
    ASSERT_TRUE(waitUntil([&] { return copyHeld.tryAcquire(); }));
    const qint64 count = app->backupManager()->totalBackupsSession();
    polls->held = false;
    ASSERT_TRUE(waitUntil([&] { return !app->processManager()->isGameRunning(); }, 20000));
    ASSERT_TRUE(waitUntil([&] { return app->window()->isVisible() && problemShown(); }));
    const QString told = textOf("problemText");
    EXPECT_TRUE(told.startsWith("The game did not run: Kestrane never saw forzahorizon6.exe after the launch. Check "
                                "the game path in Settings"))
        << told.toStdString();
    EXPECT_TRUE(log.contains("Game never seen running: forzahorizon6.exe"));

    copyReleased.release();
    ASSERT_TRUE(waitUntil([&] { return app->backupManager()->totalBackupsSession() == count + 1; }));
    EXPECT_TRUE(problemShown());
    EXPECT_EQ(textOf("problemText"), told);
    // A copy begun afterwards does answer it.
    runTask([&]() -> QCoro::Task<> { co_await app->backupManager()->takeManualBackup(); });
    EXPECT_FALSE(problemShown());
}

// A file the game holds open keeps its previous copy: a note on the dashboard, no alarm.
TEST_F(FailingRun, AFileInUseIsANoteNotAnAlarm)
{
    options.makeBackupManager = [this](ConfigManager *config) {
        BackupManagerOptions backupOptions;
        backupOptions.clock = clock.clock();
        backupOptions.minute = 100ms;
        auto files = std::make_shared<FailingFileSystem>();
        files->at(backup::FileSystem::Operation::Copy, FailingFileSystem::everyCall,
            [](const std::filesystem::path &from, const std::filesystem::path &) {
                if (from.filename() == "slot1.sav")
                    throw std::system_error(std::make_error_code(std::errc::text_file_busy), "in use");
            });
        backupOptions.files = files;
        return std::make_unique<BackupManager>(config, backupOptions);
    };
    startApp();
    platform->setStartHandler([this](const std::string &) { gameRuns = true; });
    app->processManager()->launch();
    ASSERT_TRUE(waitUntil([&] { return app->backupManager()->totalBackupsSession() >= 2; }));
    // The window shows during the run: the dashboard has the note.
    tray->chooseKey("show_window");
    EXPECT_TRUE(waitUntil([&] { return textOf("lastBackupDetail").endsWith("1 file in use kept"); }))
        << textOf("lastBackupDetail").toStdString();
    EXPECT_TRUE(tray->messages.isEmpty()) << tray->messages.join("|").toStdString();
    EXPECT_FALSE(problemShown());
    EXPECT_TRUE(tray->toolTip.startsWith("Kestrane - ")) << tray->toolTip.toStdString();
    EXPECT_FALSE(tray->toolTip.contains("failed"));
    EXPECT_TRUE(std::any_of(tray->calls.begin(), tray->calls.end(),
        [](const QString &call) { return call.startsWith("setToolTip Kestrane - Backing up"); }));
}

} // namespace
