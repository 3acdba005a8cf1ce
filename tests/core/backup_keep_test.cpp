// The keep policy at work: what it removes after a counted copy, and a drive that fills while
// the policy lets nothing go.
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "support/file_system_faults.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

using namespace kestrane;
using namespace kestrane::test;
using ::testing::ElementsAre;

namespace {

class BackupKeepTest : public ::testing::Test {
protected:
    BackupKeepTest()
    {
        writeFile(game, "exe");
        writeFile(save + "/a.dat", "alpha");
    }

    void configure(const backup::KeepPolicy &policy)
    {
        QDir().mkpath(backups);
        writeSettings(dir.filePath("app"), { game, save, backups, "60", true });
        config = std::make_unique<ConfigManager>(dir.filePath("app"));
        runTask([&] { return config->init(); });
        runTask([&] { return config->saveKeepPolicy(policy); });
        BackupManagerOptions options;
        options.clock = [this] { return now; };
        options.selfCheck = false; // the listings here are the policy's alone
        manager = std::make_unique<BackupManager>(config.get(), options);
    }

    // One game run: its launch copy and first mirror, then its end.
    void playOnce()
    {
        runTask([&] { return manager->startWatchingAndTakeFirstBackup(); });
        manager->stopWatching();
    }

    ManualBackupResult manual()
    {
        ManualBackupResult result;
        runTask([&]() -> QCoro::Task<> { result = co_await manager->takeManualBackup(); });
        return result;
    }

    // The copies in a folder, without the lists beside them.
    QStringList copies(const QString &kind) const
    {
        return QDir(backups + "/" + kind).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    }
    QStringList everything(const QString &kind) const
    {
        return QDir(backups + "/" + kind).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Every file under a folder, by its path there, with its bytes.
    std::map<QString, QByteArray> contents(const QString &kind) const
    {
        std::map<QString, QByteArray> files;
        const QDir root(backups + "/" + kind);
        QDirIterator it(root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString file = it.next();
            files[root.relativeFilePath(file)] = readFile(file);
        }
        return files;
    }

    QTemporaryDir dir;
    QString game = dir.filePath("game/racing.exe");
    QString save = dir.filePath("Saves/Profile");
    QString backups = dir.filePath("SaveBackups");
    QDateTime now { QDate(2025, 3, 14), QTime(14, 5, 9) };
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<BackupManager> manager;
    LogCapture log;
};

} // namespace

TEST_F(BackupKeepTest, TheDefaultKeepsEveryCopy)
{
    configure({});
    for (int i = 0; i < 4; ++i) {
        playOnce();
        now = now.addDays(1);
    }
    EXPECT_EQ(copies("first-boot").size(), 4);
}

// Removed through the Backups page's own delete: each copy's checksum list goes with it, and
// manual copies keep everything unless the player chose a rule for them too.
TEST_F(BackupKeepTest, AfterEachLaunchCopyThePolicyRemovesWhatItLetsGo)
{
    configure({ backup::KeepRule { 2, 0, 0 }, {} });
    manual();
    for (int i = 0; i < 4; ++i) {
        now = now.addSecs(3600);
        playOnce();
    }
    EXPECT_THAT(copies("first-boot"), ElementsAre("20250314_170509_savefile", "20250314_180509_savefile"));
    EXPECT_THAT(everything("first-boot"),
        ElementsAre("20250314_170509_savefile", "20250314_170509_savefile.xxh128", "20250314_180509_savefile",
            "20250314_180509_savefile.xxh128"));
    EXPECT_THAT(copies("manual-save"), ElementsAre("20250314_140509_savefile"));

    // The copy just made is the newest whatever its name: a clock set back removes the older ones.
    now = QDateTime(QDate(2024, 1, 1), QTime(9, 0, 0));
    playOnce();
    EXPECT_THAT(copies("first-boot"), ElementsAre("20240101_090000_savefile", "20250314_180509_savefile"));
}

// A drive that fills while the policy lets nothing go: the copy is refused, nothing is removed
// to make room for it, and the player is told what to do.
TEST_F(BackupKeepTest, AFullDriveWhileThePolicyLetsNothingGoRefusesTheCopyAndRemovesNothing)
{
    SmallTmpfs drive(dir.filePath("small-drive"), 4096);
    if (const auto reason = drive.mount())
        GTEST_SKIP() << reason->toStdString();
    backups = drive.folder() + "/Backups";
    writeFile(save + "/big.dat", QByteArray(600 << 10, 'b'));
    configure({ backup::KeepRule { 3, 0, 0 }, {} });
    playOnce();
    now = now.addSecs(3600);
    playOnce();
    const QStringList before = everything("first-boot");
    const auto bytesBefore = contents("first-boot");
    ASSERT_FALSE(bytesBefore.empty());
    ASSERT_EQ(copies("first-boot").size(), 2);

    // Leaves about 300 KB: the next copy needs 600 KB, and a third launch copy is within the policy.
    const auto available = std::filesystem::space(drive.folder().toStdString()).available;
    writeFile(drive.folder() + "/filler", QByteArray(qsizetype(available - (300 << 10)), 'f'));
    now = now.addSecs(3600);
    std::string refused;
    runTask([&]() -> QCoro::Task<> {
        try {
            co_await manager->takeManualBackup();
        } catch (const std::exception &e) {
            refused = e.what();
        }
    });
    EXPECT_THAT(refused, ::testing::HasSubstr("The backup drive is full"));
    runTask([&] { return manager->startWatchingAndTakeFirstBackup(); });
    manager->stopWatching();
    EXPECT_EQ(everything("first-boot"), before);
    EXPECT_TRUE(contents("first-boot") == bytesBefore); // every earlier copy byte for byte
    EXPECT_TRUE(copies("manual-save").isEmpty());
    const QString told = manager->runProblems().join('\n');
    EXPECT_THAT(told.toStdString(), ::testing::HasSubstr("is full: 600 KB needed"));
    EXPECT_THAT(told.toStdString(), ::testing::HasSubstr("Free up space or choose another backup folder in Settings"));
}

// Room for a copy that does not fit comes from what the policy removes next, and only then;
// the manual copy stays.
TEST_F(BackupKeepTest, RoomForACopyComesFromTheLaunchCopiesThePolicyRemovesNext)
{
    SmallTmpfs drive(dir.filePath("small-drive"), 4096);
    if (const auto reason = drive.mount())
        GTEST_SKIP() << reason->toStdString();
    backups = drive.folder() + "/Backups";
    writeFile(save + "/big.dat", QByteArray(600 << 10, 'b'));
    configure({ backup::KeepRule { 2, 0, 0 }, {} });
    manual();
    now = now.addSecs(3600);
    playOnce();
    now = now.addSecs(3600);
    playOnce();
    ASSERT_EQ(copies("first-boot").size(), 2);

    const auto available = std::filesystem::space(drive.folder().toStdString()).available;
    writeFile(drive.folder() + "/filler", QByteArray(qsizetype(available - (300 << 10)), 'f'));
    now = now.addSecs(3600);
    runTask([&] { return manager->startWatchingAndTakeFirstBackup(); });
    manager->stopWatching();
    EXPECT_THAT(copies("first-boot"), ElementsAre("20250314_160509_savefile", "20250314_170509_savefile"));
    EXPECT_THAT(copies("manual-save"), ElementsAre("20250314_140509_savefile"));
    EXPECT_FALSE(QFileInfo::exists(backups + "/first-boot/20250314_150509_savefile.xxh128"));
    EXPECT_THAT(manager->runProblems().join('\n').toStdString(),
        ::testing::HasSubstr("removed 1 launch copy that your keep policy would have removed next"));
}
