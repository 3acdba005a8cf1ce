// A game that was started elsewhere (a store's launcher, a shortcut, a run from before
// Kestrane started) is found in the process list and protected like one launched here.
#include "app/app_root.h"
#include "app/application.h"
#include "app/backups_controller.h"
#include "base/game_platform.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "support/app_under_test.h"
#include "support/fake_game_platform.h"
#include "support/fake_tray_service.h"
#include "support/scripted_queries.h"
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>

using namespace kestrane;
using namespace kestrane::test;
using namespace std::chrono_literals;

namespace {

// The mirror is swapped whole while it is read: a missing file reads as nothing.
QByteArray readIfThere(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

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

// The program's models, the root's window-follows-game and a complete configuration in a
// temporary folder, with a scripted process list and a clock that moves with it.
class Session {
public:
    explicit Session(std::chrono::milliseconds period)
    {
        gamePath = dir.filePath("Games/ForzaHorizon6.exe");
        saves = dir.filePath("saves");
        backupsFolder = dir.filePath("backups");
        writeFile(gamePath, "game");
        writeFile(saves + "/profile/slot1.sav", "lap times");
        QDir().mkpath(backupsFolder);
        runTask([&] { return config.savePaths(gamePath, saves, backupsFolder, 5, true); });

        BackupManagerOptions backupOptions;
        backupOptions.clock = clock.clock();
        backupOptions.minute = 1h; // no mirror tick during a timeline
        backups = std::make_unique<BackupManager>(&config, backupOptions);
        process = std::make_unique<GameProcessManager>(&config, backups.get(), platform, clock.clock(), period);
        QObject::connect(process.get(), &GameProcessManager::changed,
            [this] { notifications << (process->isGameRunning() ? "running" : "stopped"); });

        window.resize(320, 240);
        window.show();
        waitUntil([&] { return window.isExposed(); });
        QObject::connect(
            &window, &QWindow::visibleChanged, [this](bool visible) { windowEvents << (visible ? "show" : "hide"); });
    }

    // The platform answers the queries in order; past the script it repeats the last answer.
    void script(std::vector<Query> queries)
    {
        const QDateTime start = clock.now();
        platform->setListHandler([queries, start, clock = clock](int query) mutable -> std::string {
            const std::size_t index = std::min(std::size_t(query), queries.size()) - 1;
            const Query &q = queries[index];
            if (std::size_t(query) <= queries.size())
                clock.set(start.addMSecs(qint64(q.at * 1000)));
            if (!q.list)
                throw std::runtime_error("the process list could not be taken");
            return *q.list;
        });
    }

    // The root follows the model first, so that every window request of a short run is seen
    // (a game joined before the root's first frame is the window tests' and the end-to-end
    // test's concern); then the watch begins with its first query at once.
    void startUp()
    {
        root = std::make_unique<AppRoot>(&window, [this] { return process.get(); });
        ASSERT_TRUE(waitUntil([&] { return root->processManager(); }));
        process->watchForGame();
    }

    int launchCopies() const { return int(entries(backupsFolder + "/first-boot").size()); }

    QTemporaryDir dir;
    QString gamePath, saves, backupsFolder;
    ManualClock clock;
    // Before the window and the models, which report here until they are gone.
    QStringList notifications;
    QStringList windowEvents;
    ConfigManager config { dir.path() };
    std::shared_ptr<FakeGamePlatform> platform = std::make_shared<FakeGamePlatform>();
    std::unique_ptr<BackupManager> backups;
    std::unique_ptr<GameProcessManager> process;
    QQuickWindow window;
    std::unique_ptr<AppRoot> root;
};

} // namespace

TEST(GameFound, TimelinesOfAGameStartedElsewhere)
{
    struct Timeline {
        const char *name;
        std::vector<Query> queries; // every query in order, idle and during the run
        bool pressLaunchAfterFirstQuery;
        // What follows.
        int gamesStarted;
        bool runningAtEnd;
        QStringList notifications;
        QStringList windowEvents;
        int launchCopies;
        bool joinedLine;
        int failureLines;
    };
    const Timeline timelines[] = {
        { "found at start-up", { found(0) }, false, 0, true, { "running" }, { "hide" }, 1, true, 0 },
        { "found while idle, followed until it exits",
            every5s(0, 5, missing) + every5s(10, 40, found) + every5s(45, 55, missing), false, 0, false,
            { "running", "stopped" }, { "hide", "show" }, 1, true, 0 },
        { "started elsewhere during the 5 s before a dashboard launch: joined, not started twice",
            { missing(0), found(3) }, true, 0, true, { "running" }, { "hide" }, 1, true, 0 },
        { "a dashboard launch with no game running starts it", { missing(0), missing(3) }, true, 1, true, { "running" },
            { "hide" }, 1, false, 0 },
        { "gone before its first backup finished: the run ends after the grace period",
            std::vector<Query> { found(0) } + every5s(5, 45, missing), false, 0, false, { "running", "stopped" },
            { "hide", "show" }, 1, true, 0 },
        { "failing queries while idle: logged once, retried, then the game is found",
            every5s(0, 10, fails) + every5s(15, 20, found), false, 0, true, { "running" }, { "hide" }, 1, true, 1 },
        { "failing queries alone start nothing",
            every5s(0, 10, fails) + every5s(15, 20, missing) + every5s(25, 30, fails), false, 0, false, {}, {}, 0,
            false, 2 },
    };
    for (const Timeline &t : timelines) {
        SCOPED_TRACE(t.name);
        // A launch is pressed between queries, so its timeline has no idle ticks of its own.
        Session session(t.pressLaunchAfterFirstQuery ? 1h : 1ms);
        session.script(t.queries);
        LogCapture log;
        session.startUp();
        if (t.pressLaunchAfterFirstQuery) {
            ASSERT_TRUE(waitUntil([&] { return session.platform->queryCount() == 1; }));
            settleWorkers(); // the first query's answer is taken up
            session.process->launch();
        }
        const int queries = int(t.queries.size()) + (t.pressLaunchAfterFirstQuery ? 0 : 10);
        ASSERT_TRUE(waitUntil([&] { return session.platform->queryCount() >= queries; }));
        if (t.runningAtEnd) {
            ASSERT_TRUE(waitUntil([&] { return session.backups->isWatching(); }));
        }
        // What the last queries set off: the ticks of the idle watch, their answers, the copies.
        waitForTicksOf(1ms);
        runTask([&]() -> QCoro::Task<> { co_await session.backups->runExclusive([] {}); });

        EXPECT_EQ(int(session.platform->startedPaths().size()), t.gamesStarted);
        EXPECT_EQ(session.process->isGameRunning(), t.runningAtEnd);
        EXPECT_EQ(session.backups->isWatching(), t.runningAtEnd);
        EXPECT_EQ(session.notifications, t.notifications);
        EXPECT_EQ(session.windowEvents, t.windowEvents);
        EXPECT_EQ(session.window.isVisible(), !t.runningAtEnd);
        EXPECT_EQ(session.launchCopies(), t.launchCopies);
        EXPECT_EQ(session.backups->totalBackupsSession(), t.launchCopies);
        if (t.launchCopies > 0) {
            EXPECT_EQ(readFile(session.backupsFolder + "/current-save/profile/slot1.sav"), "lap times");
        }
        EXPECT_EQ(log.contains("Game found running; backups started"), t.joinedLine)
            << log.lines().join('\n').toStdString();
        EXPECT_EQ(log.lines().filter("Error looking for the running game: the process list could not be taken").size(),
            t.failureLines);
    }
}

TEST(GameFound, NoQueryRunsWhileTheSettingsAreIncomplete)
{
    Session session(1ms);
    session.script({ found(0) });
    ASSERT_TRUE(QDir().rename(session.saves, session.saves + "-moved"));
    session.startUp();
    waitForTicksOf(1ms); // the idle watch's ticks, which would look
    EXPECT_EQ(session.platform->queryCount(), 0);
    EXPECT_FALSE(session.process->isGameRunning());

    // Complete again: the next tick looks, finds the game and joins it.
    ASSERT_TRUE(QDir().rename(session.saves + "-moved", session.saves));
    ASSERT_TRUE(waitUntil([&] { return session.process->isGameRunning() && session.backups->isWatching(); }));
    EXPECT_EQ(session.launchCopies(), 1);
}

// A game found running whose backups cannot start is a run all the same: joined once, its
// ticks trying again, and over when the game has gone.
TEST(GameFound, ARunWhoseBackupsCannotStartGoesOnUntilTheGameHasGone)
{
    Session session(1ms);
    // The backup folder cannot be written: files stand where "first-boot" and the mirror go.
    writeFile(session.backupsFolder + "/first-boot", "in the way");
    writeFile(session.backupsFolder + "/current-save", "in the way");
    session.script(every5s(0, 50, found) + every5s(55, 60, missing));
    LogCapture log;
    session.startUp();
    ASSERT_TRUE(waitUntil([&] { return session.backups->isWatching(); }));
    EXPECT_TRUE(session.process->isGameRunning());
    EXPECT_TRUE(session.backups->isUnprotected());
    ASSERT_TRUE(waitUntil([&] { return !session.process->isGameRunning(); }));
    EXPECT_EQ(session.notifications, (QStringList { "running", "stopped" })) << "one run, no flashing window";
    EXPECT_TRUE(session.window.isVisible());
    EXPECT_LE(session.windowEvents.size(), 2) << session.windowEvents.join(' ').toStdString();
    EXPECT_EQ(session.launchCopies(), 0);

    // Once the game comes back, it is joined again.
    QFile::remove(session.backupsFolder + "/first-boot");
    QFile::remove(session.backupsFolder + "/current-save");
    session.platform->setListHandler([](int) { return listWithGame; });
    ASSERT_TRUE(waitUntil([&] { return session.process->isGameRunning() && session.backups->isWatching(); }));
    EXPECT_EQ(session.launchCopies(), 1);
    EXPECT_FALSE(session.backups->isUnprotected());
    EXPECT_TRUE(log.contains("Game found running; backups started"));
}

TEST(GameFound, ARestoreIsRefusedWhileTheGameProcessExistsWhoeverStartedIt)
{
    // No run is active: the game was started elsewhere a moment ago and no tick has seen it.
    Session session(1h);
    auto gameAlive = std::make_shared<std::atomic<bool>>(true);
    session.platform->setListHandler([gameAlive](int) { return *gameAlive ? listWithGame : listWithoutGame; });
    writeFile(session.backupsFolder + "/manual-save/20250601_110000_savefile/profile/slot1.sav", "older laps");

    BackupsController controller;
    controller.setConfig(&session.config);
    controller.setBackupManager(session.backups.get());
    controller.setProcessManager(session.process.get());
    controller.refresh();
    ASSERT_TRUE(waitUntil([&] { return !controller.isScanning() && !controller.backups().isEmpty(); }));
    ASSERT_TRUE(controller.restoreBlockedReason().isEmpty());
    QSignalSpy finished(&controller, &BackupsController::restoreFinished);

    controller.restore(0);
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 1; }));
    EXPECT_FALSE(finished.at(0).at(0).toBool());
    EXPECT_EQ(finished.at(0).at(1).toString(),
        "The game is running: close it to restore a backup. Your saves were not changed.");
    EXPECT_EQ(readFile(session.saves + "/profile/slot1.sav"), "lap times");

    *gameAlive = false;
    controller.restore(0);
    ASSERT_TRUE(waitUntil([&] { return finished.size() == 2; }));
    EXPECT_TRUE(finished.at(1).at(0).toBool()) << finished.at(1).at(1).toString().toStdString();
    EXPECT_EQ(readFile(session.saves + "/profile/slot1.sav"), "older laps");
}

// On Linux, the real process list and a stand-in game started before Kestrane, under a name
// no other test run uses.
TEST(GameFound, AGameStartedBeforeKestraneIsProtectedUntilItExits)
{
    namespace fs = std::filesystem;
    QTemporaryDir dir;
    const QString name = QStringLiteral("kgame-%1-%2.exe")
                             .arg(QCoreApplication::applicationPid())
                             .arg(QDateTime::currentMSecsSinceEpoch());
    const QString gameFolder = dir.filePath("Store Library/Forza Horizon 6");
    const QString game = gameFolder + "/" + name;
    const QString saves = dir.filePath("saves");
    const QString backups = dir.filePath("backups");
    QDir().mkpath(gameFolder);
    fs::copy_file(fs::path(KESTRANE_FAKE_GAME), fs::path(game.toStdU16String()));
    writeFile(saves + "/profile/slot1.sav", "lap times");
    QDir().mkpath(backups);
    writeSettings(dir.path(), { game, saves, backups, "1" });

    // The store's launcher starts the game; Kestrane is started afterwards.
    ASSERT_TRUE(QProcess::startDetached(game, {}, gameFolder));
    const auto quitGame = qScopeGuard([&] { writeFile(gameFolder + "/quit", "quit"); });
    std::shared_ptr<GamePlatform> native = nativeGamePlatform();
    ASSERT_TRUE(waitUntil([&] { return QString::fromStdString(native->processList()).contains(name); }, 20000));

    FakeTrayService *tray = nullptr;
    ManualClock clock;
    ApplicationOptions options = optionsWithFakeTray(dir.path(), tray);
    superviseWith(options, native, clock.clock(), 50ms, 300ms);
    LogCapture log;
    Application app(options);
    runTask([&] { return app.start(); });
    QQuickWindow *window = app.window();
    BackupManager *backupManager = app.backupManager();

    // Joined: nothing started, the launch copy and the mirror taken, the window out of the way.
    ASSERT_TRUE(waitUntil([&] { return app.processManager()->isGameRunning() && backupManager->isWatching(); }));
    EXPECT_TRUE(log.contains("Game found running; backups started"));
    ASSERT_TRUE(waitUntil([&] { return app.appRoot()->hiddenForGame() && !window->isVisible(); }));
    const QStringList launchCopies = entries(backups + "/first-boot");
    ASSERT_EQ(launchCopies.size(), 1);
    EXPECT_EQ(readFile(backups + "/first-boot/" + launchCopies.first() + "/profile/slot1.sav"), "lap times");
    EXPECT_TRUE(waitUntil([&] { return readIfThere(backups + "/current-save/profile/slot1.sav") == "lap times"; }));
    EXPECT_TRUE(tray->toolTip.startsWith("Kestrane - Last backup: "));
    QQuickItem *dashboard = findItem(window->contentItem(), "dashboardScreen");
    ASSERT_TRUE(dashboard);
    const auto textOf = [&](const char *name) {
        QQuickItem *item = findItem(dashboard, QString::fromLatin1(name));
        return item ? item->property("text").toString() : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return textOf("gameStatusValue") == "RUNNING"; }));
    EXPECT_EQ(textOf("mainButton"), "GAME IS RUNNING");

    // The mirror follows the game's saves.
    writeFile(saves + "/profile/slot1.sav", "new lap record");
    ASSERT_TRUE(
        waitUntil([&] { return readIfThere(backups + "/current-save/profile/slot1.sav") == "new lap record"; }));

    // The game exits: the run ends past the grace period and the window comes back.
    clock.set(clock.now().addSecs(3600));
    writeFile(gameFolder + "/quit", "quit");
    ASSERT_TRUE(waitUntil([&] { return !app.processManager()->isGameRunning(); }, 20000));
    EXPECT_FALSE(backupManager->isWatching());
    EXPECT_TRUE(waitUntil([&] { return window->isVisible() && window->isActive(); }));
    EXPECT_FALSE(app.appRoot()->hiddenForGame());
}
