#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "support/fake_game_platform.h"
#include "support/scripted_queries.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <semaphore>
#include <stdexcept>

using namespace kestrane;
using namespace kestrane::test;
using namespace std::chrono_literals;

namespace {

// Records what the game supervision asks of the backup run; its start can be made to fail.
class RecordingBackupManager : public BackupManager {
public:
    RecordingBackupManager(ConfigManager *config, QStringList *events)
        : BackupManager(config)
        , m_events(events)
    {
    }

    QCoro::Task<> startWatchingAndTakeFirstBackup() override
    {
        m_events->append(QStringLiteral("backup started"));
        if (whileStarting)
            whileStarting();
        if (failStart)
            throw std::runtime_error(*failStart);
        co_return;
    }

    void stopWatching() override
    {
        m_events->append(QStringLiteral("backup stopped"));
        BackupManager::stopWatching();
    }

    std::optional<std::string> failStart;
    std::function<void()> whileStarting;

private:
    QStringList *m_events;
};

class GameProcessManagerTest : public ::testing::Test {
protected:
    void SetUp() override { configure("forzahorizon6.exe"); }

    // A complete configuration whose game file has this name.
    void configure(const QString &gameFileName)
    {
        const QString games = dir.filePath(QStringLiteral("Games & Co"));
        gamePath = QDir::toNativeSeparators(games + QLatin1Char('/') + gameFileName);
        writeFile(gamePath, "game");
        QDir().mkpath(dir.filePath(QStringLiteral("saves")));
        QDir().mkpath(dir.filePath(QStringLiteral("backups")));
        runTask([&] {
            return config.savePaths(
                gamePath, dir.filePath(QStringLiteral("saves")), dir.filePath(QStringLiteral("backups")), 5, true);
        });
        ASSERT_TRUE(config.isConfigured());
    }

    // A manager over this fixture's models whose notifications are recorded in `events`.
    std::unique_ptr<GameProcessManager> makeManager(
        std::shared_ptr<GamePlatform> platform, std::chrono::milliseconds pollPeriod = 1ms)
    {
        auto manager
            = std::make_unique<GameProcessManager>(&config, &backups, std::move(platform), clock.clock(), pollPeriod);
        QObject::connect(manager.get(), &GameProcessManager::changed, manager.get(), [this, m = manager.get()] {
            events.append(m->isGameRunning() ? QStringLiteral("running") : QStringLiteral("stopped"));
        });
        return manager;
    }

    // Launches a game whose process-list queries follow the script; after it, every query
    // finds the game. `atStart` is what the look right after the start command finds. Gives
    // the number of the scripted query after which the run ended, or 0 if the run goes on.
    // What the manager told the player goes to `told`.
    int runTimeline(
        const std::vector<Query> &queries, const std::string &atStart = listWithoutGame, QStringList *told = nullptr)
    {
        auto platform = std::make_shared<FakeGamePlatform>();
        auto manager = makeManager(platform);
        const QDateTime pollStart = clock.now();
        platform->setListHandler([queries, pollStart, atStart, clock = clock](int query) mutable -> std::string {
            // The first query is the launch's look for a game already running, the second the
            // look right after the start command.
            if (query == 1)
                return listWithoutGame;
            if (query == 2)
                return atStart;
            if (query > int(queries.size()) + 2)
                return listWithGame;
            const Query &q = queries[std::size_t(query - 3)];
            // The manager reads the clock once the query has returned.
            clock.set(pollStart.addMSecs(qint64(q.at * 1000)));
            if (!q.list)
                throw std::runtime_error("tasklist failed");
            return *q.list;
        });
        if (told)
            QObject::connect(manager.get(), &GameProcessManager::launchFailed, manager.get(),
                [told](const QString &message) { told->append(message); });
        runTask([&] { return manager->launchGame(); });
        const int scripted = int(queries.size()) + 2;
        EXPECT_TRUE(waitUntil([&] { return !manager->isGameRunning() || platform->queryCount() > scripted; }));
        if (manager->isGameRunning())
            return 0;
        const int stoppedAfter = platform->queryCount() - 2;
        waitForTicksOf(1ms); // the polls a run still going would make
        EXPECT_EQ(platform->queryCount() - 2, stoppedAfter) << "the poll went on after the run ended";
        return stoppedAfter;
    }

    QTemporaryDir dir;
    QStringList events;
    ConfigManager config { dir.path() };
    RecordingBackupManager backups { &config, &events };
    ManualClock clock;
    QString gamePath;
};

} // namespace

TEST_F(GameProcessManagerTest, PollTimelineEndsTheRunAtTheThirdCountedMiss)
{
    struct Case {
        const char *name;
        const char *gameFile; // a shortcut may start a launcher that takes its time
        std::vector<Query> queries;
        int stopsAfterQuery; // 0: still running
        std::string atStart = listWithoutGame;
    };
    const char *shortcut = "Forza Horizon 6.lnk";
    const char *executable = "forzahorizon6.exe";
    const Case cases[] = {
        { "never found: stopped at the 45-second tick", shortcut, every5s(5, 45, missing), 9 },
        { "found, gone after the grace period: stopped at the third tick after", shortcut,
            every5s(5, 50, found) + every5s(55, 65, missing), 13 },
        { "misses within the grace period are not counted", shortcut,
            every5s(5, 30, missing) + every5s(35, 40, missing), 0 },
        { "30.9 s is within the grace period", shortcut, { missing(30.9), missing(31.0), missing(32) }, 0 },
        { "31.0 s is past it", shortcut, { missing(31.0), missing(32), missing(33) }, 3 },
        { "two misses, a find, two misses: still running", shortcut,
            { missing(35), missing(40), found(45), missing(50), missing(55) }, 0 },
        { "... and a third miss ends it", shortcut,
            { missing(35), missing(40), found(45), missing(50), missing(55), missing(60) }, 6 },
        { "a failing query counts as running", shortcut,
            { missing(35), missing(40), fails(45), missing(50), missing(55) }, 0 },
        { "queries that always fail never end the run", shortcut, every5s(35, 100, fails), 0 },
        // Once seen, the game has appeared: no grace is left to wait through.
        { "found, gone within the grace period: stopped at the third miss", shortcut,
            { found(5), missing(10), missing(15), missing(20) }, 4 },
        // The start command returns once an executable's process exists.
        { "a launched executable never found: stopped at the third miss", executable, every5s(5, 45, missing), 3 },
        { "a launched executable seen at the start and gone at once: stopped at the third miss", executable,
            every5s(5, 45, missing), 3, listWithGame },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        configure(QString::fromLatin1(c.gameFile));
        EXPECT_EQ(runTimeline(c.queries, c.atStart), c.stopsAfterQuery);
    }
}

// A run that was seen is never reported as a game that did not run; one that never was is.
TEST_F(GameProcessManagerTest, OnlyAGameNeverSeenIsToldAsNotRun)
{
    struct Case {
        const char *name;
        std::string atStart;
        std::vector<Query> queries;
        bool toldNotRun;
    };
    const Case cases[] = {
        { "seen right after the start, gone 3 s later", listWithGame, every5s(5, 15, missing), false },
        { "seen by the poll, then gone", listWithoutGame, { found(5), missing(10), missing(15), missing(20) }, false },
        { "never seen", listWithoutGame, every5s(5, 15, missing), true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList told;
        EXPECT_GT(runTimeline(c.queries, c.atStart, &told), 0);
        EXPECT_EQ(told.size(), c.toldNotRun ? 1 : 0) << told.join('\n').toStdString();
        if (c.toldNotRun && !told.isEmpty()) {
            EXPECT_TRUE(told[0].startsWith("The game did not run: Kestrane never saw forzahorizon6.exe"));
        }
    }
}

TEST_F(GameProcessManagerTest, LooksForTheGameByTheSuffixAndSubstringRules)
{
    struct Case {
        const char *gameFile;
        std::string list;
        bool found;
    };
    const Case cases[] = {
        { "ForzaHorizon6.EXE", "system\nforzahorizon6.exe\n", true },
        { "forzahorizon6.exe", "System\nFORZAHORIZON6.EXE\n", true },
        { "Forza Horizon 6.lnk", "ForzaHorizon6.exe\n", true },
        { "Forza Horizon 6.lnk", "Forza Horizon 6.lnk\n", false },
        { "start-forza.bat", "cmd.exe\nforzahorizon6.exe\n", true },
        { "start-forza.bat", "cmd.exe\nstart-forza.bat\n", false },
        { "horizon6.exe", "steam.exe\nforzahorizon6.exe\n", true },
        { "MyRacer.exe", "steam.exe\nforzahorizon6.exe\n", false },
        { "Ärger Rennen.EXE", "ärger rennen.exe\n", true },
        { "forzahorizon6.exe", "", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gameFile);
        configure(QString::fromUtf8(c.gameFile));
        // Three queries past the grace period: a miss each time ends the run.
        const std::vector<Query> queries = { { 31, c.list }, { 36, c.list }, { 41, c.list } };
        EXPECT_EQ(runTimeline(queries), c.found ? 0 : 3);
    }
}

TEST_F(GameProcessManagerTest, ARunStartsTheGameAndTheBackupsAndStopsThemInOrder)
{
    auto platform = std::make_shared<FakeGamePlatform>();
    auto manager = makeManager(platform);
    QObject::connect(&backups, &BackupManager::changed, [this] { events.append(QStringLiteral("backup notified")); });
    platform->setListHandler([](int) { return listWithoutGame; });

    runTask([&] { return manager->launchGame(); });
    EXPECT_EQ(platform->startedPaths(), std::vector<std::string> { gamePath.toStdString() });
    EXPECT_TRUE(manager->isGameRunning());
    EXPECT_EQ(events, (QStringList { "running", "backup started" }));

    // The poll began only after the backup run had started; now the game is gone for good.
    clock.set(clock.now().addSecs(60));
    ASSERT_TRUE(waitUntil([&] { return !manager->isGameRunning(); }));
    EXPECT_EQ(events, (QStringList { "running", "backup started", "backup stopped", "backup notified", "stopped" }));
}

TEST_F(GameProcessManagerTest, LaunchesOnlyWhenConfiguredStoppedAndNotAlreadyLaunching)
{
    auto platform = std::make_shared<FakeGamePlatform>();
    auto manager = makeManager(platform, 1h);
    std::counting_semaphore<8> release(0);
    platform->setStartHandler([&](const std::string &) { release.acquire(); });

    // A second press while the start command is still running starts nothing.
    manager->launch();
    ASSERT_TRUE(waitUntil([&] { return platform->startedPaths().size() == 1; }));
    manager->launch();
    settleWorkers(1); // all but the start command the test holds
    EXPECT_EQ(platform->startedPaths().size(), 1u);
    EXPECT_TRUE(events.isEmpty());
    release.release(8);
    ASSERT_TRUE(waitUntil([&] { return manager->isGameRunning(); }));

    // While the game runs, a launch does nothing and tells nobody.
    events.clear();
    runTask([&] { return manager->launchGame(); });
    EXPECT_EQ(platform->startedPaths().size(), 1u);
    EXPECT_TRUE(events.isEmpty());

    // An incomplete configuration: the game file has gone.
    auto idle = makeManager(platform, 1h);
    QFile::remove(gamePath);
    runTask([&] { return idle->launchGame(); });
    EXPECT_EQ(platform->startedPaths().size(), 1u);
    EXPECT_TRUE(events.isEmpty());
}

TEST_F(GameProcessManagerTest, AStartCommandThatFailsIsLoggedAndNotifiedOnce)
{
    auto platform = std::make_shared<FakeGamePlatform>();
    auto manager = makeManager(platform, 1ms);
    platform->setStartHandler([](const std::string &) { throw std::runtime_error("cmd.exe could not be run"); });
    LogCapture log;
    QSignalSpy told(manager.get(), &GameProcessManager::launchFailed);

    runTask([&] { return manager->launchGame(); });
    ASSERT_EQ(told.size(), 1);
    EXPECT_EQ(
        told[0][0].toString(), "Could not start the game: cmd.exe could not be run. Check the game path in Settings.");
    EXPECT_TRUE(log.contains("Error launching game: cmd.exe could not be run")) << log.lines().join('\n').toStdString();
    EXPECT_FALSE(manager->isGameRunning());
    EXPECT_EQ(events, (QStringList { "backup stopped", "stopped" }));
    waitForTicksOf(1ms); // the polls of a run that went on regardless
    EXPECT_EQ(platform->queryCount(), 1) << "only the look for a game already running";

    // The failed attempt does not block the next one.
    platform->setStartHandler({});
    runTask([&] { return manager->launchGame(); });
    EXPECT_TRUE(manager->isGameRunning());
}

// The game runs whatever happened to its backups: the run goes on, polled like any other,
// and ends when the game does.
TEST_F(GameProcessManagerTest, ABackupStartThatFailsDoesNotEndTheRun)
{
    auto platform = std::make_shared<FakeGamePlatform>();
    // The game is there once started: a run that ended here would be the game gone, not the
    // failed backup.
    platform->setListHandler([](int query) { return query == 1 ? listWithoutGame : listWithGame; });
    auto manager = makeManager(platform, 1ms);
    backups.failStart = "Could not create E:\\Backups\\first-boot";
    LogCapture log;

    runTask([&] { return manager->launchGame(); });
    EXPECT_TRUE(log.contains("Error launching game: Could not create E:\\Backups\\first-boot"));
    EXPECT_TRUE(manager->isGameRunning());
    EXPECT_EQ(events, (QStringList { "running", "backup started" }));
    EXPECT_EQ(backups.runProblems(),
        QStringList {
            "The game is running, but Kestrane could not back it up: could not create E:\\Backups\\first-boot." });
    EXPECT_TRUE(backups.isUnprotected());
    ASSERT_TRUE(waitUntil([&] { return platform->queryCount() > 3; })) << "the run is polled";
    EXPECT_TRUE(manager->isGameRunning());
}

// A launch copy that takes minutes does not use up the grace period: it is counted from the
// start of polling, not from the launch.
TEST_F(GameProcessManagerTest, TheGracePeriodBeginsWithThePollNotWithTheLaunch)
{
    configure(QStringLiteral("Forza Horizon 6.lnk"));
    auto platform = std::make_shared<FakeGamePlatform>();
    auto manager = makeManager(platform, 1ms);
    backups.whileStarting = [this] { clock.set(clock.now().addSecs(600)); };
    platform->setListHandler([](int) { return listWithoutGame; });
    runTask([&] { return manager->launchGame(); });
    ASSERT_TRUE(waitUntil([&] { return platform->queryCount() > 10; }));
    EXPECT_TRUE(manager->isGameRunning());
}

TEST_F(GameProcessManagerTest, ALaunchWhoseLookForARunningGameFailsStartsTheGame)
{
    auto platform = std::make_shared<FakeGamePlatform>();
    auto manager = makeManager(platform, 1h);
    platform->setListHandler([](int) -> std::string { throw std::runtime_error("tasklist failed"); });
    runTask([&] { return manager->launchGame(); });
    EXPECT_EQ(platform->startedPaths(), std::vector<std::string> { gamePath.toStdString() });
    EXPECT_TRUE(manager->isGameRunning());
}

TEST_F(GameProcessManagerTest, AManagerDestroyedDuringALaunchIsLeftAlone)
{
    auto platform = std::make_shared<FakeGamePlatform>();
    auto manager = makeManager(platform);
    std::binary_semaphore release(0);
    platform->setStartHandler([&](const std::string &) { release.acquire(); });
    manager->launch();
    ASSERT_TRUE(waitUntil([&] { return platform->startedPaths().size() == 1; }));
    manager.reset();
    release.release();
    settleWorkers(); // the start command returns to a manager that is gone
    EXPECT_TRUE(events.isEmpty());
}

// The real platform and the real backup manager: a stand-in game program with a name of its
// own is launched, found in the process list, and followed until it exits.
TEST_F(GameProcessManagerTest, FollowsARealGameProcessFromLaunchToExit)
{
    namespace fs = std::filesystem;
    const QString folder = dir.filePath(QStringLiteral("Steam Library & Co/common/Forza Horizon 6"));
    QDir().mkpath(folder);
    const std::string gameFileName = uniqueGameFileName();
    gamePath = QDir::toNativeSeparators(folder + QLatin1Char('/') + QString::fromStdString(gameFileName));
    fs::copy_file(fs::path(KESTRANE_FAKE_GAME), fs::path(gamePath.toStdU16String()));
    BackupManager realBackups(&config);
    runTask([&] {
        return config.savePaths(
            gamePath, dir.filePath(QStringLiteral("saves")), dir.filePath(QStringLiteral("backups")), 5, false);
    });

    auto platform = std::make_shared<WatchedGamePlatform>(gameFileName);
    // The wall clock, moved past the grace period once the game has been seen.
    auto offsetSeconds = std::make_shared<std::atomic<int>>(0);
    GameProcessManager manager(
        &config, &realBackups, platform,
        [offsetSeconds] { return QDateTime::currentDateTime().addSecs(*offsetSeconds); }, 50ms);
    QStringList order;
    QObject::connect(&manager, &GameProcessManager::changed, [&] {
        order.append(manager.isGameRunning() ? QStringLiteral("game running") : QStringLiteral("game stopped"));
    });
    QObject::connect(&realBackups, &BackupManager::changed, [&] {
        order.append(realBackups.isWatching() ? QStringLiteral("backups watching") : QStringLiteral("backups idle"));
    });

    runTask([&] { return manager.launchGame(); });
    ASSERT_TRUE(manager.isGameRunning());
    EXPECT_TRUE(realBackups.isWatching());
    ASSERT_TRUE(waitUntil([&] { return platform->sawGame(); }, 20000)) << "the game never showed up";
    // Polls do not overlap: once the fourth list after the jump is asked for, three polls
    // (the misses that would end a run) have been judged by the moved clock.
    const int queries = platform->queryCount();
    *offsetSeconds = 3600;
    ASSERT_TRUE(waitUntil([&] { return platform->queryCount() >= queries + 4; }));
    EXPECT_TRUE(manager.isGameRunning()) << "a game that is found keeps the run going";

    writeFile(folder + QStringLiteral("/quit"), "quit");
    ASSERT_TRUE(waitUntil([&] { return !manager.isGameRunning(); }, 20000));
    EXPECT_FALSE(realBackups.isWatching());
    // The backups stop (and say so) before the window hears that the game has gone.
    ASSERT_GE(order.size(), 3);
    EXPECT_EQ(order.first(), "game running");
    EXPECT_EQ(order.mid(order.size() - 2), (QStringList { "backups idle", "game stopped" }));
    EXPECT_EQ(order.count("game running"), 1);
    EXPECT_EQ(order.count("game stopped"), 1);
}
