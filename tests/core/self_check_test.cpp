// Kestrane's own reading of the newest copy: recorded after a copy, giving way to any job,
// telling the player of damage once, and again a week later.
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "support/test_support.h"

#include "base/background_io.h"
#include "base/file_ops.h"
#include "base/verify_record.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class SelfCheckTest : public ::testing::Test {
protected:
    SelfCheckTest()
    {
        writeFile(game, "exe");
        for (int i = 0; i < 6; ++i)
            writeFile(save + QStringLiteral("/car%1.dat").arg(i), QByteArray(4096, char('a' + i)));
        QDir().mkpath(backups);
        writeSettings(dir.filePath("app"), { game, save, backups, "60", false });
        config = std::make_unique<ConfigManager>(dir.filePath("app"));
        runTask([&] { return config->init(); });
    }
    ~SelfCheckTest() override
    {
        manager->stopAllWork();
        settleWorkers();
    }

    void make(std::chrono::milliseconds tick = std::chrono::hours(1))
    {
        BackupManagerOptions options;
        options.clock = [this] { return now; };
        options.selfCheckTick = tick;
        options.selfCheckFileRead = [this](const std::atomic<bool> &stop) {
            readAtIdlePriority = readAtIdlePriority && os::BackgroundIo::threadIsIdle();
            if (!holdFirstReading.exchange(false))
                return;
            held = true;
            // Until a job queued meanwhile raises the stop; bounded, so a fault fails the test
            // rather than hanging it.
            for (int i = 0; i < 20000 && !stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        manager = std::make_unique<BackupManager>(config.get(), options);
    }

    QString manual()
    {
        ManualBackupResult result;
        runTask([&]() -> QCoro::Task<> { result = co_await manager->takeManualBackup(); });
        EXPECT_EQ(result.outcome, ManualBackupResult::Outcome::Created);
        return backups + "/manual-save/" + result.folder;
    }
    static std::optional<backup::VerifyRecord> recordOf(const QString &copy)
    {
        return backup::lastVerify(fileops::fromUtf8(copy.toStdString()));
    }
    std::time_t nowSeconds() const { return now.toSecsSinceEpoch(); }

    QTemporaryDir dir;
    QString game = dir.filePath("game/racing.exe");
    QString save = dir.filePath("Saves/Profile");
    QString backups = dir.filePath("SaveBackups");
    QDateTime now { QDate(2025, 3, 12), QTime(14, 2, 0) };
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<BackupManager> manager;
    std::atomic<bool> readAtIdlePriority { true };
    std::atomic<bool> holdFirstReading { false };
    std::atomic<bool> held { false };
};

} // namespace

TEST_F(SelfCheckTest, AFinishedCopyIsReadBackAtIdlePriorityAndRecorded)
{
    make();
    const QString copy = manual();
    ASSERT_TRUE(waitUntil([&] { return recordOf(copy).has_value(); }));
    EXPECT_TRUE(recordOf(copy)->intact);
    EXPECT_EQ(recordOf(copy)->when, nowSeconds());
    EXPECT_TRUE(readAtIdlePriority);
}

TEST_F(SelfCheckTest, AJobQueuedDuringTheReadingStopsItAndItIsReadAgainWhenIdle)
{
    make();
    holdFirstReading = true;
    const QString first = manual();
    ASSERT_TRUE(waitUntil([&] { return bool(held); }));
    // Runs at once: the reading gives way rather than holding the queue.
    now = now.addSecs(60);
    const QString second = manual();
    EXPECT_GE(manager->selfChecksStopped(), 1);
    ASSERT_TRUE(waitUntil([&] { return recordOf(second).has_value(); }));
    EXPECT_TRUE(recordOf(second)->intact);
    EXPECT_FALSE(recordOf(first)); // only the newest copy is read
}

TEST_F(SelfCheckTest, DamageIsRecordedAndToldOnceAndTheDayTimerReadsAgainAfterAWeek)
{
    make(std::chrono::milliseconds(10));
    QSignalSpy told(manager.get(), &BackupManager::copyDamageFound);
    const QString copy = manual();
    ASSERT_TRUE(waitUntil([&] { return recordOf(copy).has_value(); }));
    const std::time_t firstReading = recordOf(copy)->when;
    writeFile(copy + "/car2.dat", QByteArray(4096, 'z')); // a rotten block
    QFile::remove(copy + "/car4.dat");

    // Within the week the reading stands.
    now = now.addDays(6);
    manager->startSelfChecks();
    ASSERT_TRUE(waitUntil([&] { return !manager->isSelfCheckDue(); }));
    EXPECT_EQ(recordOf(copy)->when, firstReading);

    // Past it, a tick reads the copy again and finds the damage.
    now = now.addDays(2);
    ASSERT_TRUE(waitUntil([&] { return recordOf(copy) && recordOf(copy)->when > firstReading; }));
    EXPECT_FALSE(recordOf(copy)->intact);
    ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
    EXPECT_EQ(told.at(0).at(1).toString(),
        "Kestrane read back the manual copy of 12 March 14:02 and 2 files differ from when they were saved: the "
        "drive may be failing. Make a manual backup now and check the drive.");

    // Another week: read again, still damaged, and not told twice.
    const std::time_t secondReading = recordOf(copy)->when;
    now = now.addDays(8);
    ASSERT_TRUE(waitUntil([&] { return recordOf(copy) && recordOf(copy)->when > secondReading; }));
    manager->stopAllWork();
    settleWorkers();
    EXPECT_FALSE(recordOf(copy)->intact);
    EXPECT_EQ(told.size(), 1);
}

// A passing read fault, or a file put back: the copy read whole again answers what the player
// was told of it, and only of it.
TEST_F(SelfCheckTest, AReadingThatFindsTheCopyWholeAgainAnswersWhatIsKeptOfIt)
{
    make(std::chrono::milliseconds(10));
    QSignalSpy told(manager.get(), &BackupManager::copyDamageFound);
    const QString copy = manual();
    ASSERT_TRUE(waitUntil([&] { return recordOf(copy).has_value(); }));
    const QByteArray whole = readFile(copy + "/car2.dat");
    writeFile(copy + "/car2.dat", QByteArray(4096, 'z'));
    now = now.addDays(8);
    manager->startSelfChecks();
    ASSERT_TRUE(waitUntil([&] { return told.size() == 1; }));
    // As the application keeps it for the dashboard, beside another problem.
    ASSERT_TRUE(manager->keepProblem(copyDamageKind(copy), told.at(0).at(1).toString()));
    ASSERT_TRUE(manager->keepProblem(driveFillingKind(), "The backup drive is nearly full."));
    EXPECT_FALSE(manager->keepProblem(copyDamageKind(copy), "told twice"));

    writeFile(copy + "/car2.dat", whole);
    now = now.addDays(8);
    ASSERT_TRUE(waitUntil([&] { return manager->keptProblems().size() == 1; }));
    EXPECT_EQ(manager->keptProblems(), QStringList { "The backup drive is nearly full." });
    EXPECT_TRUE(recordOf(copy)->intact);
}
