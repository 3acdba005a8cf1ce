// Damage the self-check finds and a drive that fills: said once where the player is (the
// dashboard, the tray while the window is away, the run's account while the game runs), and
// kept on the dashboard until answered.
#include "app/backups_controller.h"
#include "base/file_ops.h"
#include "base/verify_record.h"
#include "core/backup_manager.h"
#include "core/process_manager.h"
#include "screen_fixture.h"
#include "support/app_under_test.h"
#include "support/fake_game_platform.h"
#include "support/fake_tray_service.h"
#include "support/file_system_faults.h"
#include "support/test_support.h"

#include <QQuickWindow>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

using namespace kestrane;
using namespace kestrane::test;
using namespace std::chrono_literals;

namespace {

class KeptProblemsTest : public ScreenTest {
protected:
    void start(bool onLaunch = false)
    {
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), "1", onLaunch);
        ApplicationOptions options = optionsWithFakeTray(m_dir.path(), tray);
        options.makeBackupManager = [this](ConfigManager *config) {
            BackupManagerOptions backupOptions;
            backupOptions.clock = clock.clock();
            backupOptions.minute = 1h; // no mirror tick meanwhile
            backupOptions.selfCheckTick = 20ms;
            return std::make_unique<BackupManager>(config, backupOptions);
        };
        platform->setListHandler([this](int) { return gameRuns ? std::string("forzahorizon6.exe\n") : std::string(); });
        options.makeProcessManager = [this](ConfigManager *config, BackupManager *backupManager) {
            return std::make_unique<GameProcessManager>(config, backupManager, platform, clock.clock(), 50ms);
        };
        startApp(std::move(options));
    }

    QString manualCopy()
    {
        ManualBackupResult result;
        runTask([&]() -> QCoro::Task<> { result = co_await app().backupManager()->takeManualBackup(); });
        EXPECT_EQ(result.outcome, ManualBackupResult::Outcome::Created);
        return backups() + "/manual-save/" + result.folder;
    }
    static std::optional<backup::VerifyRecord> readingOf(const QString &copy)
    {
        return backup::lastVerify(fileops::fromUtf8(copy.toStdString()));
    }
    // Waits for the self-check to read `copy` again after the week its last reading stands for.
    bool readAgainAfterAWeek(const QString &copy)
    {
        const std::time_t last = readingOf(copy) ? readingOf(copy)->when : 0;
        clock.set(clock.now().addDays(8));
        return waitUntil([&] { return readingOf(copy) && readingOf(copy)->when > last; });
    }

    // A manual copy read back whole, then a byte of it rotten: the next reading finds it.
    QString rottenCopy()
    {
        writeFile(saves() + "/profile.dat", QByteArray(4096, 'p'));
        const QString copy = manualCopy();
        EXPECT_TRUE(waitUntil([&] { return readingOf(copy) && readingOf(copy)->intact; }));
        QByteArray bytes = readFile(copy + "/profile.dat");
        bytes[100] = 'q';
        writeFile(copy + "/profile.dat", bytes);
        return copy;
    }

    bool gameSeen(bool running)
    {
        gameRuns = running;
        if (!running)
            clock.set(clock.now().addSecs(3600)); // past the grace period
        return waitUntil([&] { return app().processManager()->isGameRunning() == running; }, 20000);
    }

    const QString damage = QStringLiteral(
        "Kestrane read back the manual copy of 1 June 12:00 and 1 file differs from when it was saved: the "
        "drive may be failing. Make a manual backup now and check the drive.");
    FakeTrayService *tray = nullptr;
    std::shared_ptr<FakeGamePlatform> platform = std::make_shared<FakeGamePlatform>();
    ManualClock clock;
    std::atomic<bool> gameRuns { false };
};

} // namespace

TEST_F(KeptProblemsTest, DamageFoundWhileTheWindowIsShownStaysOnTheDashboardUntilDismissed)
{
    start();
    const QString copy = rottenCopy();
    ASSERT_TRUE(readAgainAfterAWeek(copy));
    ASSERT_TRUE(waitUntil([&] { return textOf("problemText") == damage; }));
    EXPECT_FALSE(message().has_value()); // not in the bar that goes away as well

    // Read again a week later: still damaged, and not said twice.
    ASSERT_TRUE(readAgainAfterAWeek(copy));
    settle();
    EXPECT_EQ(textOf("problemText"), damage);

    // A good copy made afterwards does not make the damaged one good.
    const QString good = manualCopy();
    ASSERT_TRUE(waitUntil([&] { return readingOf(good) && readingOf(good)->intact; }));
    settle();
    EXPECT_EQ(textOf("problemText"), damage);
    EXPECT_TRUE(tray->messages.isEmpty());

    click("dismissProblemButton");
    ASSERT_TRUE(waitUntil([&] { return textOf("problemText").isEmpty(); }));
    EXPECT_TRUE(app().backupManager()->keptProblems().isEmpty());
}

TEST_F(KeptProblemsTest, DamageFoundWhileTheWindowIsAwayGoesToTheTrayOnceAndWaitsOnTheDashboard)
{
    start();
    const QString copy = rottenCopy();
    window()->hide();
    ASSERT_TRUE(readAgainAfterAWeek(copy));
    ASSERT_TRUE(waitUntil([&] { return !tray->messages.isEmpty(); }));
    ASSERT_TRUE(readAgainAfterAWeek(copy));
    settle();
    EXPECT_EQ(tray->messages, QStringList { damage });

    window()->show();
    window()->requestActivate();
    ASSERT_TRUE(waitUntil([&] { return window()->isExposed(); }));
    EXPECT_EQ(textOf("problemText"), damage);
    EXPECT_FALSE(message().has_value());
    EXPECT_EQ(tray->messages.size(), 1);
}

TEST_F(KeptProblemsTest, DamageFoundWhileTheGameRunsGoesToTheTrayThenTheRunsAccount)
{
    start();
    const QString copy = rottenCopy();
    ASSERT_TRUE(gameSeen(true));
    ASSERT_TRUE(waitUntil([&] { return !window()->isVisible() && app().backupManager()->isWatching(); }));
    ASSERT_TRUE(readAgainAfterAWeek(copy));
    ASSERT_TRUE(waitUntil([&] { return !tray->messages.isEmpty(); }));
    ASSERT_TRUE(readAgainAfterAWeek(copy));
    settle();
    EXPECT_EQ(tray->messages, QStringList { damage });
    EXPECT_TRUE(app().backupManager()->keptProblems().isEmpty()); // the run's account holds it

    ASSERT_TRUE(gameSeen(false));
    ASSERT_TRUE(waitUntil([&] { return window()->isVisible(); }));
    EXPECT_TRUE(waitUntil([&] { return textOf("problemText") == damage; }));
    EXPECT_EQ(tray->messages.size(), 1);
}

namespace {

// Damage an earlier run of Kestrane recorded beside the copy, told again after a restart.
class KeptDamageAfterRestartTest : public KeptProblemsTest {
protected:
    // A run that found `copy` damaged, ended; Kestrane started again.
    QString restartedAfterDamageFound()
    {
        start();
        const QString copy = rottenCopy();
        EXPECT_TRUE(readAgainAfterAWeek(copy));
        EXPECT_TRUE(waitUntil([&] { return textOf("problemText") == damage; }));
        restart();
        return copy;
    }
    void restart()
    {
        endApp();
        start();
    }
    // The self-check that follows a start (or a delete) has listed the copies.
    bool listed()
    {
        const bool idle = waitUntil([&] { return !app().backupManager()->isSelfCheckDue(); });
        settle();
        return idle;
    }
    BackupsController *backupsPage() const { return state<BackupsController>("backupsController"); }
    int rowOf(const QString &copy) const
    {
        const QVariantList rows = backupsPage()->backups();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].toMap()["path"].toString() == copy)
                return i;
        return -1;
    }

    const QString damageAgain = damage + " The damaged copy can be deleted on the Backups page.";
};

} // namespace

TEST_F(KeptDamageAfterRestartTest, IsToldOncePerStartUntilDismissed)
{
    const QString copy = restartedAfterDamageFound();
    ASSERT_TRUE(waitUntil([&] { return textOf("problemText") == damageAgain; }));
    EXPECT_FALSE(message().has_value());
    // The window is where the player is; a start's reading that ends before the window is up
    // finds it away and has the tray say it once as well, never more.
    EXPECT_LE(tray->messages.size(), 1);

    // Read again and still damaged: not said twice.
    ASSERT_TRUE(readAgainAfterAWeek(copy));
    ASSERT_TRUE(listed());
    EXPECT_EQ(app().backupManager()->keptProblems(), QStringList { damageAgain });

    // Dismissed: not again in this run, though the copy is listed and read again.
    click("dismissProblemButton");
    ASSERT_TRUE(waitUntil([&] { return textOf("problemText").isEmpty(); }));
    ASSERT_TRUE(readAgainAfterAWeek(copy));
    ASSERT_TRUE(listed());
    EXPECT_TRUE(app().backupManager()->keptProblems().isEmpty());

    // Until the player acts on it, the next start says it again.
    restart();
    EXPECT_TRUE(waitUntil([&] { return textOf("problemText") == damageAgain; }));
}

TEST_F(KeptDamageAfterRestartTest, IsAnsweredWhenTheCopyIsGone)
{
    struct Case {
        const char *name;
        bool onTheBackupsPage; // or gone from the disk as the keep policy lets it go
    };
    const auto first = clock.now();
    for (const Case c : { Case { "deleted on the Backups page", true }, Case { "gone from the disk", false } }) {
        SCOPED_TRACE(c.name);
        endApp();
        QDir(backups()).removeRecursively();
        clock.set(first);
        const QString copy = restartedAfterDamageFound();
        ASSERT_TRUE(waitUntil([&] { return textOf("problemText") == damageAgain; }));
        if (c.onTheBackupsPage) {
            openBackups();
            ASSERT_TRUE(waitUntil([&] { return rowOf(copy) >= 0; }));
            backupsPage()->remove(rowOf(copy));
        } else {
            ASSERT_TRUE(QDir(copy).removeRecursively()); // the next self-check lists the copies
        }
        ASSERT_TRUE(waitUntil([&] { return app().backupManager()->keptProblems().isEmpty(); }));
        EXPECT_FALSE(QDir(copy).exists());

        // Nothing left to tell at the next start either.
        restart();
        ASSERT_TRUE(listed());
        EXPECT_TRUE(textOf("problemText").isEmpty());
        EXPECT_TRUE(tray->messages.isEmpty());
    }
}

TEST_F(KeptDamageAfterRestartTest, CopiesReadWholeSayNothingAfterARestart)
{
    start();
    writeFile(saves() + "/profile.dat", QByteArray(4096, 'p'));
    const QString copy = manualCopy();
    ASSERT_TRUE(waitUntil([&] { return readingOf(copy) && readingOf(copy)->intact; }));
    restart();
    ASSERT_TRUE(listed());
    EXPECT_TRUE(textOf("problemText").isEmpty());
    EXPECT_TRUE(app().backupManager()->keptProblems().isEmpty());
    EXPECT_TRUE(tray->messages.isEmpty());
}

namespace {

// The backups on a real drive of 8 MB, with a manual copy of 1 MB of saves to make.
class FillingDriveTest : public KeptProblemsTest {
protected:
    void SetUp() override
    {
        KeptProblemsTest::SetUp();
        if (const auto reason = drive.mount())
            GTEST_SKIP() << reason->toStdString();
        writeFile(saves() + "/career.dat", QByteArray(1 << 20, 'c'));
        start();
    }
    // Fills the drive until `free` bytes are left.
    void leaveFree(std::uintmax_t free)
    {
        const auto available = std::filesystem::space(drive.folder().toStdString()).available;
        ASSERT_GT(available, free);
        writeFile(drive.folder() + "/filler", QByteArray(qsizetype(available - free), 'f'));
    }

    SmallTmpfs drive { backups(), 8 << 10 };
};

} // namespace

TEST_F(FillingDriveTest, ADriveWithRoomSaysNothing)
{
    manualCopy();
    settle();
    EXPECT_TRUE(textOf("problemText").isEmpty());
    EXPECT_TRUE(tray->messages.isEmpty());
    EXPECT_TRUE(app().backupManager()->keptProblems().isEmpty());
}

TEST_F(FillingDriveTest, ANearlyFullDriveIsSaidOnceWithTheNextStepUntilThereIsRoomAgain)
{
    // After this copy about 1.2 MB are left: the next one would leave less than a twentieth.
    leaveFree(2200 << 10);
    const QString first = manualCopy();
    ASSERT_TRUE(waitUntil([&] { return !textOf("problemText").isEmpty(); }));
    const QString told = textOf("problemText");
    EXPECT_TRUE(told.startsWith("The backup drive " + backups() + " is nearly full: after the next backup, about "))
        << told.toStdString();
    EXPECT_TRUE(told.endsWith(" would be free. Free up space on it, choose what Kestrane keeps under Keep in "
                              "Settings, or choose another backup folder."))
        << told.toStdString();

    // The next copy shares the first one's files once that was read back; the drive is as full.
    ASSERT_TRUE(waitUntil([&] { return readingOf(first).has_value(); }));
    manualCopy();
    settle();
    EXPECT_EQ(textOf("problemText"), told);
    EXPECT_TRUE(tray->messages.isEmpty());

    // The player frees space: the next copy finds room, and the warning no longer holds.
    QFile::remove(drive.folder() + "/filler");
    manualCopy();
    EXPECT_TRUE(waitUntil([&] { return textOf("problemText").isEmpty(); }));
    EXPECT_TRUE(tray->messages.isEmpty());
}
