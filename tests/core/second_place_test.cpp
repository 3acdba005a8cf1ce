#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "base/keep_policy.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/second_place_manager.h"
#include "support/rclone_server.h"
#include "support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>

#include <QProcess>
#include <QSignalSpy>
#include <mutex>

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

constexpr const char *remoteName = "testdav";

// Every path under `root`, relative and sorted, folders marked with a trailing "/".
QStringList treeOf(const QString &root)
{
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        entries << QDir(root).relativeFilePath(it.filePath())
                + (it.fileInfo().isDir() ? QStringLiteral("/") : QString());
    }
    entries.sort();
    return entries;
}

// Every file of a folder with its bytes, for "equal byte for byte".
QMap<QString, QByteArray> contentOf(const QString &root)
{
    QMap<QString, QByteArray> content;
    for (const QString &entry : treeOf(root))
        content.insert(
            entry, entry.endsWith(QLatin1Char('/')) ? QByteArray() : readFile(root + QLatin1Char('/') + entry));
    return content;
}

class SecondPlaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveRclone())
            GTEST_SKIP() << "rclone is not installed (scripts/install-deps.sh installs it)";
        QDir(dir.path()).mkpath(QStringLiteral("saves/garage"));
        QDir(dir.path()).mkpath(QStringLiteral("backups"));
        QDir(dir.path()).mkpath(QStringLiteral("server"));
        writeFile(dir.filePath(QStringLiteral("game.exe")), "game");
        writeFile(dir.filePath(QStringLiteral("saves/profile.dat")), "profile");
        writeFile(dir.filePath(QStringLiteral("saves/garage/car1.dat")), QByteArray(4096, 'c'));
        writeSettings(dir.path(),
            { dir.filePath(QStringLiteral("game.exe")), dir.filePath(QStringLiteral("saves")),
                dir.filePath(QStringLiteral("backups")) });
        server = std::make_unique<RcloneServer>(dir.filePath(QStringLiteral("server")));
        ASSERT_TRUE(server->start());
        config = std::make_unique<ConfigManager>(dir.path());
        runTask([&] { return config->init(); });
        ASSERT_TRUE(config->isConfigured());
    }
    void TearDown() override
    {
        if (places)
            places->stopAllWork();
    }

    std::shared_ptr<RcloneRunner> runnerFor(const QString &password = {}, const QString &program = {})
    {
        return std::make_shared<ProcessRcloneRunner>(
            dir.path(), program, server->remoteEnvironment(QString::fromLatin1(remoteName), password));
    }

    void makePlaces(std::shared_ptr<RcloneRunner> runner, QStringList transferFlags = {})
    {
        SecondPlaceOptions options;
        options.gameRuns = [this] { return playing; };
        options.clock = [this] { return now; };
        options.runner = std::move(runner);
        options.retryPeriod = std::chrono::hours(1); // a test retries by hand
        options.transferFlags = std::move(transferFlags);
        options.machineName = machine;
        places = std::make_unique<SecondPlaceManager>(config.get(), backups.get(), options);
        places->start();
    }

    void turnOn(const QString &remote = QStringLiteral("testdav:"), const QString &folder = QStringLiteral("Kestrane"))
    {
        runTask([&] { return config->saveSecondPlace({ true, remote, folder }); });
    }

    // A finished manual copy with its list, as the backup manager leaves one.
    QString makeCopy(const QString &name, const QByteArray &bigFile = {})
    {
        const QString copy = dir.filePath(QStringLiteral("backups/manual-save/") + name);
        QDir().mkpath(copy + QStringLiteral("/garage"));
        QDir().mkpath(copy + QStringLiteral("/empty"));
        writeFile(copy + QStringLiteral("/profile.dat"), "profile of " + name.toUtf8());
        writeFile(copy + QStringLiteral("/garage/car1.dat"), QByteArray(4096, 'c'));
        if (!bigFile.isEmpty())
            writeFile(copy + QStringLiteral("/big.dat"), bigFile);
        const auto path = fileops::fromUtf8(copy.toStdString());
        manifest::write(manifest::manifestPathOf(path), manifest::record(path));
        return copy;
    }

    bool settled() const { return places->waitingCount() == 0 && !places->isUploading(); }
    bool stopped() const { return !places->isUploading(); }
    QString onServer(const QString &relative) const { return dir.filePath(QStringLiteral("server/") + relative); }

    QTemporaryDir dir;
    std::unique_ptr<RcloneServer> server;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<BackupManager> backups;
    std::unique_ptr<SecondPlaceManager> places;
    bool playing = false;
    QString machine = QStringLiteral("KESTRANE-TEST");
    QDateTime now = QDateTime::currentDateTime();
};

TEST_F(SecondPlaceTest, AManualBackupLeavesWithItsListAndIsCheckedThere)
{
    backups = std::make_unique<BackupManager>(config.get());
    makePlaces(runnerFor());
    turnOn();
    ManualBackupResult result;
    runTask([&]() -> QCoro::Task<> { result = co_await backups->takeManualBackup(); });
    ASSERT_EQ(result.outcome, ManualBackupResult::Outcome::Created);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(places->problem(), QString());

    const QString local = dir.filePath(QStringLiteral("backups/manual-save/") + result.folder);
    const QString remote = onServer(QStringLiteral("Kestrane/manual-save/") + result.folder);
    EXPECT_EQ(treeOf(remote), treeOf(local));
    EXPECT_EQ(
        readFile(remote + QStringLiteral("/garage/car1.dat")), readFile(local + QStringLiteral("/garage/car1.dat")));
    EXPECT_EQ(readFile(remote + QStringLiteral(".xxh128")), readFile(local + QStringLiteral(".xxh128")));
    QStringList expected { result.folder + QStringLiteral("/"), result.folder + QStringLiteral("/garage/"),
        result.folder + QStringLiteral("/garage/car1.dat"), result.folder + QStringLiteral("/profile.dat"),
        result.folder + QStringLiteral(".xxh128"), result.folder + QStringLiteral(".from") };
    expected.sort();
    EXPECT_EQ(treeOf(onServer(QStringLiteral("Kestrane/manual-save"))), expected);
    EXPECT_EQ(places->placeText(local), QStringLiteral("Also on testdav:Kestrane · checked today"));

    // The next start knows it arrived.
    places.reset();
    makePlaces(runnerFor());
    EXPECT_EQ(places->placeText(local), QStringLiteral("Also on testdav:Kestrane · checked today"));
}

TEST_F(SecondPlaceTest, OffByDefaultNothingLeaves)
{
    backups = std::make_unique<BackupManager>(config.get());
    makePlaces(runnerFor());
    const QByteArray settingsBefore = readFile(dir.filePath(QLatin1String(ConfigManager::fileName)));
    ManualBackupResult result;
    runTask([&]() -> QCoro::Task<> { result = co_await backups->takeManualBackup(); });
    ASSERT_EQ(result.outcome, ManualBackupResult::Outcome::Created);
    settleWorkers();
    EXPECT_EQ(places->waitingCount(), 0);
    EXPECT_FALSE(places->isUploading());
    EXPECT_EQ(treeOf(onServer({})), QStringList());
    EXPECT_EQ(places->placeText(dir.filePath(QStringLiteral("backups/manual-save/") + result.folder)), QString());
    EXPECT_EQ(readFile(dir.filePath(QLatin1String(ConfigManager::fileName))), settingsBefore);
}

// A lost connection mid-upload leaves a work name only; the queue outlives an exit, and the
// next start finishes the copy under its final name.
TEST_F(SecondPlaceTest, AnUploadCutByTheServerGoesOnAfterARestartAndNeverLooksLikeACopy)
{
    const QString copy = makeCopy(QStringLiteral("20260101_100000_savefile"), QByteArray(3 * 1024 * 1024, 'b'));
    // Slow enough to be cut mid-file; rclone's own retries would only wait for the server.
    makePlaces(runnerFor(),
        { QStringLiteral("--bwlimit"), QStringLiteral("1M"), QStringLiteral("--low-level-retries"),
            QStringLiteral("1") });
    turnOn();
    places->copyCounted(copy);
    const QString work = onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile.incomplete"));
    ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(work + QStringLiteral("/big.dat")); }, 60000));
    server->kill();
    ASSERT_TRUE(waitUntil([&] { return stopped(); }, 60000));
    EXPECT_EQ(places->problemKind(), RemoteProblem::Unreachable);
    EXPECT_EQ(places->problem(),
        QStringLiteral("Kestrane cannot reach testdav: check the connection to it. Copies wait and go when it can "
                       "be reached."));
    EXPECT_EQ(places->waitingCount(), 1);
    EXPECT_FALSE(QFileInfo::exists(onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile"))));
    EXPECT_FALSE(QFileInfo::exists(onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile.xxh128"))));
    EXPECT_EQ(places->placeText(copy), QStringLiteral("Waiting to go to testdav:Kestrane"));

    places.reset(); // Kestrane ends
    ASSERT_TRUE(server->start());
    makePlaces(runnerFor());
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(places->problem(), QString());
    const QString remote = onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile"));
    EXPECT_EQ(treeOf(remote), treeOf(copy));
    EXPECT_EQ(readFile(remote + QStringLiteral("/big.dat")), readFile(copy + QStringLiteral("/big.dat")));
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_TRUE(QFileInfo::exists(remote + QStringLiteral(".xxh128")));
}

TEST_F(SecondPlaceTest, ARefusedLoginIsSaidOnceForARunOfCopiesAndTheyWait)
{
    makePlaces(runnerFor(QStringLiteral("wrong password")));
    turnOn();
    QSignalSpy said(places.get(), &SecondPlaceManager::problemFound);
    places->copyCounted(makeCopy(QStringLiteral("20260101_100000_savefile")));
    ASSERT_TRUE(waitUntil([&] { return stopped(); }, 60000));
    places->copyCounted(makeCopy(QStringLiteral("20260101_110000_savefile")));
    ASSERT_TRUE(waitUntil([&] { return stopped(); }, 60000));
    const QString sentence
        = QStringLiteral("testdav refused the login: run `rclone config reconnect testdav:` and try again.");
    EXPECT_EQ(places->problem(), sentence);
    ASSERT_EQ(said.size(), 1);
    EXPECT_EQ(said.front().front().toString(), sentence);
    EXPECT_EQ(places->waitingCount(), 2);
    EXPECT_EQ(treeOf(onServer({})), QStringList());

    QString answer;
    runTask([&]() -> QCoro::Task<> { answer = co_await places->checkPlace(config->secondPlace()); });
    EXPECT_EQ(answer, sentence);
}

TEST_F(SecondPlaceTest, TheCheckSaysWhatIsWrongInAPlayersWords)
{
    makePlaces(runnerFor());
    const auto check = [&](SecondPlaceSettings settings) {
        QString answer;
        runTask([&]() -> QCoro::Task<> { answer = co_await places->checkPlace(settings); });
        return answer;
    };
    EXPECT_EQ(check({ true, QStringLiteral("testdav:"), QStringLiteral("Kestrane") }), QString());
    EXPECT_TRUE(QFileInfo(onServer(QStringLiteral("Kestrane"))).isDir());
    EXPECT_EQ(check({ true, QStringLiteral("nas:"), QStringLiteral("Kestrane") }),
        QStringLiteral("Your rclone knows no place named nas:. Set it up with `rclone config`, or choose one of your "
                       "places, and try again."));
    // Not an option, whatever the file says: only a remote the player's rclone lists is used.
    EXPECT_EQ(check({ true, QStringLiteral("--config=/tmp/x:"), QString() }),
        QStringLiteral("Your rclone knows no place named --config=/tmp/x:. Set it up with `rclone config`, or "
                       "choose one of your places, and try again."));

    QStringList remotes;
    runTask([&]() -> QCoro::Task<> { remotes = co_await places->listRemotes(); });
    EXPECT_EQ(remotes, QStringList { QStringLiteral("testdav:") });
}

TEST_F(SecondPlaceTest, WithoutRcloneTheCopiesWaitAndThePlayerIsTold)
{
    makePlaces(runnerFor({}, dir.filePath(QStringLiteral("no-such-rclone"))));
    turnOn();
    places->copyCounted(makeCopy(QStringLiteral("20260101_100000_savefile")));
    ASSERT_TRUE(waitUntil([&] { return stopped(); }, 60000));
    EXPECT_EQ(places->problemKind(), RemoteProblem::NoRclone);
    EXPECT_TRUE(places->problem().startsWith(QStringLiteral("Kestrane cannot find rclone")));
    EXPECT_EQ(places->waitingCount(), 1);
    QString answer;
    runTask([&]() -> QCoro::Task<> { answer = co_await places->checkPlace(config->secondPlace()); });
    EXPECT_EQ(answer, places->problem());
    QStringList remotes { QStringLiteral("stale:") };
    runTask([&]() -> QCoro::Task<> { remotes = co_await places->listRemotes(); });
    EXPECT_EQ(remotes, QStringList());
}

// The remote keeps what the keep policy keeps here, by the same rule over this PC's copies
// there, after an upload and at start; another PC's copies, and what is no complete copy,
// stay whatever their age.
TEST_F(SecondPlaceTest, TheRemoteKeepsWhatTheKeepPolicyKeepsOfThisPCsCopies)
{
    const QString manual = onServer(QStringLiteral("Kestrane/manual-save/"));
    // A copy there as this PC (with `from`, or without a sidecar) or another left it.
    const auto putThere = [&](const QString &name, const QByteArray &from = {}) {
        QDir().mkpath(manual + name);
        writeFile(manual + name + QStringLiteral("/profile.dat"), "profile of " + name.toUtf8());
        writeFile(manual + name + QStringLiteral(".xxh128"), "0123456789abcdef0123456789abcdef  profile.dat\n");
        if (!from.isEmpty())
            writeFile(manual + name + QStringLiteral(".from"), from);
    };
    putThere(QStringLiteral("20260101_100000_savefile"));
    const auto note = [](const char *name, const char *machine) {
        return QByteArray("{\"copy\":\"manual-save/") + name + "\",\"machine\":\"" + machine + "\",\"name\":\"" + name
            + "\"}\n";
    };
    putThere(QStringLiteral("20260102_100000_savefile"), note("20260102_100000_savefile", "THIS-PC"));
    putThere(QStringLiteral("20260102_110000_savefile"), note("20260102_110000_savefile", "other-pc"));
    putThere(QStringLiteral("20260103_100000_savefile"));
    QDir().mkpath(manual + QStringLiteral("20251231_100000_savefile.incomplete"));
    QDir().mkpath(manual + QStringLiteral("20251231_110000_savefile")); // no list: no copy, maybe under way
    const QString launch = onServer(QStringLiteral("Kestrane/first-boot/20260101_090000_savefile"));
    QDir().mkpath(launch);
    writeFile(launch + QStringLiteral(".xxh128"), "");
    runTask([&] { return config->saveKeepPolicy({ std::nullopt, backup::KeepRule { 2, 0, 0 } }); });
    const auto there = [&] { return QDir(manual).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name); };
    const auto start = [&] {
        SecondPlaceOptions placeOptions;
        placeOptions.clock = [this] { return now; };
        placeOptions.runner = runnerFor();
        placeOptions.retryPeriod = std::chrono::hours(1);
        placeOptions.machineName = QStringLiteral("this-pc");
        places = std::make_unique<SecondPlaceManager>(config.get(), backups.get(), placeOptions);
        places->start();
    };
    start();
    turnOn();
    places->copyCounted(makeCopy(QStringLiteral("20260103_120000_savefile")));
    places->copyCounted(makeCopy(QStringLiteral("20260104_100000_savefile")));
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(places->problem(), QString());
    EXPECT_EQ(there(),
        (QStringList { "20251231_100000_savefile.incomplete", "20251231_110000_savefile", "20260102_110000_savefile",
            "20260102_110000_savefile.from", "20260102_110000_savefile.xxh128", "20260103_120000_savefile",
            "20260103_120000_savefile.from", "20260103_120000_savefile.xxh128", "20260104_100000_savefile",
            "20260104_100000_savefile.from", "20260104_100000_savefile.xxh128" }));
    EXPECT_TRUE(QFileInfo::exists(launch)); // no rule for launch copies: all stay

    // At the next start, with a policy that keeps less: the newest stays whatever it says,
    // and a removal cut short after the list (this PC's copy, as it saw it arrive) is finished.
    places.reset();
    ASSERT_TRUE(QFile::remove(manual + QStringLiteral("20260103_120000_savefile.xxh128")));
    runTask([&] { return config->saveKeepPolicy({ backup::KeepRule { 1, 0, 0 }, backup::KeepRule { 1, 0, 0 } }); });
    start();
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(there(),
        (QStringList { "20251231_100000_savefile.incomplete", "20251231_110000_savefile", "20260102_110000_savefile",
            "20260102_110000_savefile.from", "20260102_110000_savefile.xxh128", "20260104_100000_savefile",
            "20260104_100000_savefile.from", "20260104_100000_savefile.xxh128" }));
    EXPECT_TRUE(QFileInfo::exists(launch + QStringLiteral(".xxh128")));
    EXPECT_EQ(places->placeText(dir.filePath(QStringLiteral("backups/manual-save/20260104_100000_savefile"))),
        QStringLiteral("Also on testdav:Kestrane · checked today"));
}

// An exit while rclone runs (asking for the remotes, for the Settings view and before an
// upload) ends the programs and the tasks that wait for them at once, without the event loop
// that an exit no longer turns: nothing is left suspended.
TEST_F(SecondPlaceTest, AnExitWhileRcloneRunsEndsItsProgramsAndTheirTasks)
{
    const QString pids = dir.filePath(QStringLiteral("rclone.pids"));
    const QString fake = dir.filePath(QStringLiteral("slow-rclone"));
    writeFile(fake, QStringLiteral("#!/bin/sh\necho $$ >> '%1'\nexec sleep 600\n").arg(pids).toUtf8());
    QFile(fake).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    makePlaces(runnerFor({}, fake));
    turnOn();
    places->copyCounted(makeCopy(QStringLiteral("20260101_100000_savefile")));
    QCoro::Task<QStringList> asked = places->listRemotes();
    QStringList running;
    ASSERT_TRUE(waitUntil([&] {
        if (QFileInfo::exists(pids))
            running = QString::fromLatin1(readFile(pids)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return running.size() == 2;
    }));
    ASSERT_TRUE(places->isUploading());

    places->stopAllWork();
    EXPECT_TRUE(asked.isReady());
    EXPECT_FALSE(places->isUploading());
    for (const QString &pid : running)
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/") + pid)) << pid.toStdString();
    EXPECT_EQ(places->problem(), QString());
    EXPECT_EQ(places->waitingCount(), 1);
}

// An unplugged backup drive loses none of what waits; a copy deleted from the Backups page
// meanwhile is simply not sent.
TEST_F(SecondPlaceTest, WhatWaitsOutlivesAnUnpluggedDriveButNotADeletedCopy)
{
    const QString kept = makeCopy(QStringLiteral("20260101_100000_savefile"));
    const QString deleted = makeCopy(QStringLiteral("20260101_110000_savefile"));
    const QString backupsFolder = dir.filePath(QStringLiteral("backups"));
    const QString unplugged = dir.filePath(QStringLiteral("unplugged"));
    makePlaces(runnerFor());
    turnOn();
    ASSERT_TRUE(QDir().rename(backupsFolder, unplugged));
    places->copyCounted(kept);
    places->copyCounted(deleted);
    ASSERT_TRUE(waitUntil([&] { return stopped(); }, 60000));
    EXPECT_EQ(places->waitingCount(), 2);
    EXPECT_EQ(places->problem(),
        QStringLiteral("The backup folder %1 cannot be found, so its copies wait to go to testdav:Kestrane. Connect "
                       "its drive.")
            .arg(QDir::toNativeSeparators(backupsFolder)));

    ASSERT_TRUE(QDir().rename(unplugged, backupsFolder));
    ASSERT_TRUE(QDir(deleted).removeRecursively());
    places->retryNow();
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(places->problem(), QString());
    EXPECT_TRUE(QFileInfo::exists(onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile.xxh128"))));
    EXPECT_FALSE(QFileInfo::exists(onServer(QStringLiteral("Kestrane/manual-save/20260101_110000_savefile"))));
}

// This PC's copy is read against its list while it is sent: one found damaged never gets its
// name there, and what was sent of it goes.
TEST_F(SecondPlaceTest, ACopyDamagedHereNeverGetsItsNameThere)
{
    const QString copy = makeCopy(QStringLiteral("20260101_100000_savefile"));
    writeFile(copy + QStringLiteral("/garage/car1.dat"), QByteArray(4096, 'X'));
    makePlaces(runnerFor());
    turnOn();
    places->copyCounted(copy);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(places->problem(), QString());
    EXPECT_EQ(treeOf(onServer(QStringLiteral("Kestrane/manual-save"))), QStringList());
    EXPECT_EQ(places->placeText(copy), QString());
}

// Two PCs on one place: each copy there says which machine sent it, a copy of the same name
// from the other PC is never touched (this PC's takes the next free name, and knows it as its
// own afterwards), and the second PC lists the first one's copies by machine and restores them.
TEST_F(SecondPlaceTest, TwoPCsOnOnePlaceNeverOverwriteEachOtherAndRestoreEachOthersCopies)
{
    const QString name = QStringLiteral("20260101_100000_savefile");
    // The first PC, DESKTOP-7Q2, sends its copy first.
    const QString first = makeCopy(name);
    machine = QStringLiteral("DESKTOP-7Q2");
    makePlaces(runnerFor());
    turnOn();
    places->copyCounted(first);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    ASSERT_EQ(places->problem(), QString());
    EXPECT_EQ(readFile(onServer(QStringLiteral("Kestrane/manual-save/") + name + QStringLiteral(".from"))),
        "{\"copy\":\"manual-save/" + name.toUtf8() + "\",\"machine\":\"DESKTOP-7Q2\",\"name\":\"" + name.toUtf8()
            + "\"}\n");
    const QMap<QString, QByteArray> firstContent = contentOf(first);
    const QByteArray firstList = readFile(first + QStringLiteral(".xxh128"));

    // The second PC, with saves of its own and a copy made in the same second.
    const QString pc = dir.filePath(QStringLiteral("pc2"));
    QDir().mkpath(pc + QStringLiteral("/saves"));
    QDir().mkpath(pc + QStringLiteral("/backups/manual-save"));
    writeFile(pc + QStringLiteral("/saves/profile.dat"), "the laptop's progress");
    writeSettings(pc,
        { dir.filePath(QStringLiteral("game.exe")), pc + QStringLiteral("/saves"), pc + QStringLiteral("/backups") });
    const QString second = pc + QStringLiteral("/backups/manual-save/") + name;
    QDir().mkpath(second);
    writeFile(second + QStringLiteral("/profile.dat"), "the laptop's copy");
    manifest::write(manifest::manifestPathOf(fileops::fromUtf8(second.toStdString())),
        manifest::record(fileops::fromUtf8(second.toStdString())));
    ConfigManager laptopConfig(pc);
    runTask([&] { return laptopConfig.init(); });
    BackupManager laptopBackups(&laptopConfig);
    SecondPlaceOptions options;
    options.runner = runnerFor();
    options.retryPeriod = std::chrono::hours(1);
    options.machineName = QStringLiteral("LAPTOP-B");
    SecondPlaceManager laptop(&laptopConfig, &laptopBackups, options);
    laptop.start();
    runTask([&] {
        return laptopConfig.saveSecondPlace({ true, QStringLiteral("testdav:"), QStringLiteral("Kestrane") });
    });
    laptop.copyCounted(second);
    ASSERT_TRUE(waitUntil([&] { return laptop.waitingCount() == 0 && !laptop.isUploading(); }, 60000));
    EXPECT_EQ(laptop.problem(), QString());
    const QString theirs = onServer(QStringLiteral("Kestrane/manual-save/") + name);
    const QString taken = onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile-2"));
    EXPECT_EQ(contentOf(theirs), firstContent);
    EXPECT_EQ(readFile(theirs + QStringLiteral(".xxh128")), firstList);
    EXPECT_EQ(readFile(taken + QStringLiteral("/profile.dat")), "the laptop's copy");
    EXPECT_EQ(readFile(taken + QStringLiteral(".xxh128")), readFile(second + QStringLiteral(".xxh128")));
    EXPECT_EQ(laptop.placeText(second), QStringLiteral("Also on testdav:Kestrane · checked today"));
    // Its copy there is its own under the name it took: checked there, and not sent again.
    QString checked = QStringLiteral("not run");
    runTask([&]() -> QCoro::Task<> { checked = co_await laptop.checkThere({ QStringLiteral("manual-save"), name }); });
    EXPECT_EQ(checked, QString());
    EXPECT_EQ(readFile(theirs + QStringLiteral("/profile.dat")), "profile of " + name.toUtf8());

    // The first PC, its ledger lost, sends its copy again: it knows the one there as its own.
    places.reset();
    QFile::remove(dir.filePath(QLatin1String(UploadLedger::fileName)));
    makePlaces(runnerFor());
    places->copyCounted(first);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(places->problem(), QString());
    EXPECT_FALSE(QFileInfo::exists(onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile-3"))));
    EXPECT_EQ(places->placeText(first), QStringLiteral("Also on testdav:Kestrane · checked today"));

    // The laptop lists both by machine and restores the other PC's, which comes down beside
    // its own copy of that name, never over it.
    const QMap<QString, QByteArray> laptopCopy = contentOf(second);
    SecondPlaceManager::RemoteListing listing;
    runTask([&]() -> QCoro::Task<> { listing = co_await laptop.listRemoteCopies(); });
    ASSERT_EQ(listing.copies,
        (QList<CopyName> { { QStringLiteral("manual-save"), QStringLiteral("20260101_100000_savefile-2") },
            { QStringLiteral("manual-save"), name } }));
    EXPECT_EQ(listing.machines,
        (QHash<QString, QString> {
            { QStringLiteral("manual-save/20260101_100000_savefile-2"), QStringLiteral("LAPTOP-B") },
            { QStringLiteral("manual-save/") + name, QStringLiteral("DESKTOP-7Q2") } }));
    runTask(
        [&]() -> QCoro::Task<> {
            co_await laptop.restoreFromThere({ QStringLiteral("manual-save"), name }, RestoreJob {});
        },
        60000);
    EXPECT_EQ(contentOf(pc + QStringLiteral("/saves")), firstContent);
    EXPECT_EQ(contentOf(pc + QStringLiteral("/backups/manual-save/20260101_100000_savefile-2")), firstContent);
    EXPECT_EQ(contentOf(second), laptopCopy);
    laptop.stopAllWork();
}

// Once the game has ended, its last mirror leaves too, named by the end of the run; the
// remote keeps the newest this PC sent, not one per run.
TEST_F(SecondPlaceTest, TheLastMirrorOfARunLeavesOnceTheGameHasEnded)
{
    BackupManagerOptions local;
    local.selfCheck = false; // its records of readings stay on this PC: the trees compare as they are
    backups = std::make_unique<BackupManager>(config.get(), local);
    makePlaces(runnerFor());
    turnOn();
    const auto playOnce = [&](const QDateTime &end) {
        runTask([&] { return backups->startWatchingAndTakeFirstBackup(); });
        now = end;
        backups->stopWatching();
        return waitUntil([&] { return settled(); }, 60000);
    };
    ASSERT_TRUE(playOnce(QDateTime(QDate(2026, 1, 5), QTime(10, 0))));
    EXPECT_EQ(places->problem(), QString());
    const QString mirror = dir.filePath(QStringLiteral("backups/current-save"));
    const QString first = onServer(QStringLiteral("Kestrane/current-save/20260105_100000_savefile"));
    EXPECT_EQ(treeOf(first), treeOf(mirror));
    EXPECT_EQ(readFile(first + QStringLiteral(".xxh128")), readFile(mirror + QStringLiteral(".xxh128")));
    // And the note of the machine that sent it.
    EXPECT_EQ(treeOf(onServer(QStringLiteral("Kestrane/first-boot"))).size(),
        treeOf(dir.filePath(QStringLiteral("backups/first-boot"))).size() + 1);

    writeFile(dir.filePath(QStringLiteral("saves/profile.dat")), "later progress");
    ASSERT_TRUE(playOnce(QDateTime(QDate(2026, 1, 5), QTime(11, 0))));
    const QString second = onServer(QStringLiteral("Kestrane/current-save/20260105_110000_savefile"));
    EXPECT_EQ(readFile(second + QStringLiteral("/profile.dat")), "later progress");
    EXPECT_TRUE(QFileInfo::exists(second + QStringLiteral(".xxh128")));
    QStringList expected { QStringLiteral("20260105_110000_savefile/"),
        QStringLiteral("20260105_110000_savefile.xxh128"), QStringLiteral("20260105_110000_savefile.from") };
    for (const QString &entry : treeOf(mirror))
        expected << QStringLiteral("20260105_110000_savefile/") + entry;
    expected.sort();
    EXPECT_EQ(treeOf(onServer(QStringLiteral("Kestrane/current-save"))), expected); // the older one went
}

// The drive is gone: the copies there are listed, and one comes back verified under its own
// name, with its list, as a copy of this PC that restores as any other.
TEST_F(SecondPlaceTest, WithTheBackupFolderGoneACopyComesBackVerifiedWithItsList)
{
    const QString older = makeCopy(QStringLiteral("20260101_100000_savefile"));
    const QString newer = makeCopy(QStringLiteral("20260102_100000_savefile"));
    // The copy is put in place on the backup queue, under the folder's lock.
    backups = std::make_unique<BackupManager>(config.get());
    makePlaces(runnerFor());
    turnOn();
    places->copyCounted(older);
    places->copyCounted(newer);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    const QStringList tree = treeOf(newer);
    const QByteArray list = readFile(newer + QStringLiteral(".xxh128"));
    // Half an upload and a folder without its list are no copies.
    QDir().mkpath(onServer(QStringLiteral("Kestrane/manual-save/20260103_100000_savefile.incomplete")));
    QDir().mkpath(onServer(QStringLiteral("Kestrane/manual-save/20260104_100000_savefile")));
    ASSERT_TRUE(QDir(dir.filePath(QStringLiteral("backups"))).removeRecursively());

    SecondPlaceManager::RemoteListing listing;
    runTask([&]() -> QCoro::Task<> { listing = co_await places->listRemoteCopies(); });
    EXPECT_EQ(listing.problem, QString());
    ASSERT_EQ(listing.copies,
        (QList<CopyName> { { QStringLiteral("manual-save"), QStringLiteral("20260102_100000_savefile") },
            { QStringLiteral("manual-save"), QStringLiteral("20260101_100000_savefile") } }));

    QString problem = QStringLiteral("not run");
    runTask([&]() -> QCoro::Task<> { problem = co_await places->bringBack(listing.copies.front()); });
    EXPECT_EQ(problem, QString());
    EXPECT_EQ(treeOf(newer), tree);
    EXPECT_EQ(readFile(newer + QStringLiteral(".xxh128")), list);
    EXPECT_EQ(
        manifest::checkBackup(fileops::fromUtf8(newer.toStdString())).state, manifest::BackupCheck::State::Intact);
    EXPECT_EQ(
        treeOf(dir.filePath(QStringLiteral("backups"))),
        // Beside it only the lock file that putting it there took.
        QStringList({ QStringLiteral(".kestrane.lock"), QStringLiteral("manual-save/"),
            QStringLiteral("manual-save/20260102_100000_savefile.xxh128") })
            + QStringList({ QStringLiteral("manual-save/20260102_100000_savefile/") }) + [&] {
                  QStringList inner;
                  for (const QString &entry : tree)
                      inner << QStringLiteral("manual-save/20260102_100000_savefile/") + entry;
                  return inner;
              }());
}

// The black-box check: a manual backup is on the remote with its list, verifies there, and
// restores from there in one step with the backup folder deleted, and with its drive gone
// (the safety copy then goes beside the saves, and says where).
TEST_F(SecondPlaceTest, AManualBackupThereRestoresInOneStepWithTheBackupFolderDeletedOrItsDriveGone)
{
    const struct {
        const char *name;
        bool driveGone;
    } cases[] = { { "backup folder deleted", false }, { "backup drive gone", true } };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The backup folder on a "drive" of its own, which the second case takes away.
        const QString drive = dir.filePath(QStringLiteral("drive"));
        const QString backupFolder = drive + QStringLiteral("/Backups");
        QDir(drive).removeRecursively();
        QDir(dir.filePath(QStringLiteral("server"))).removeRecursively();
        QDir().mkpath(dir.filePath(QStringLiteral("server")));
        QDir(SecondPlaceManager::standInFor(dir.filePath(QStringLiteral("saves")))).removeRecursively();
        QDir().mkpath(backupFolder);
        places.reset();
        backups.reset();
        writeSettings(dir.path(),
            { dir.filePath(QStringLiteral("game.exe")), dir.filePath(QStringLiteral("saves")), backupFolder });
        writeFile(dir.filePath(QStringLiteral("saves/profile.dat")), "the progress to keep");
        config = std::make_unique<ConfigManager>(dir.path());
        runTask([&] { return config->init(); });
        backups = std::make_unique<BackupManager>(config.get());
        makePlaces(runnerFor());
        turnOn();

        ManualBackupResult made;
        runTask([&]() -> QCoro::Task<> { made = co_await backups->takeManualBackup(); });
        ASSERT_EQ(made.outcome, ManualBackupResult::Outcome::Created);
        ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
        ASSERT_EQ(places->problem(), QString());
        const QString local = backupFolder + QStringLiteral("/manual-save/") + made.folder;
        const QString there = onServer(QStringLiteral("Kestrane/manual-save/") + made.folder);
        EXPECT_EQ(readFile(there + QStringLiteral(".xxh128")), readFile(local + QStringLiteral(".xxh128")));
        const CopyName copy { QStringLiteral("manual-save"), made.folder };
        QString checked = QStringLiteral("not run");
        runTask([&]() -> QCoro::Task<> { checked = co_await places->checkThere(copy); });
        EXPECT_EQ(checked, QString());

        const QMap<QString, QByteArray> saved = contentOf(dir.filePath(QStringLiteral("saves")));
        writeFile(dir.filePath(QStringLiteral("saves/profile.dat")), "broken by a crash");
        writeFile(dir.filePath(QStringLiteral("saves/new.dat")), "made after the backup");
        const QMap<QString, QByteArray> broken = contentOf(dir.filePath(QStringLiteral("saves")));
        ASSERT_TRUE(QDir(c.driveGone ? drive : backupFolder).removeRecursively());

        QStringList steps;
        RemoteRestoreResult result;
        // The download's figures and then the restore's, told from other threads.
        std::mutex told;
        QList<backup::CopyProgress> figures;
        runTask(
            [&]() -> QCoro::Task<> {
                RestoreJob job;
                job.progress = [&](const backup::CopyProgress &progress) {
                    const std::lock_guard<std::mutex> lock(told);
                    figures << progress;
                };
                result = co_await places->restoreFromThere(
                    copy, std::move(job), [&](const QString &step) { steps << step; });
            },
            60000);
        EXPECT_EQ(contentOf(dir.filePath(QStringLiteral("saves"))), saved);
        EXPECT_EQ(steps.value(0), QStringLiteral("Downloading the backup from testdav:Kestrane…"));
        ASSERT_FALSE(figures.isEmpty());
        quint64 bytes = 0;
        for (const QByteArray &content : saved)
            bytes += quint64(content.size());
        EXPECT_EQ(figures.front().totalBytes, bytes); // the download's, as the service says
        for (const backup::CopyProgress &progress : figures)
            EXPECT_LE(progress.bytes, progress.totalBytes);
        ASSERT_FALSE(result.restore.safetyCopy.empty());
        const QString safety = QString::fromStdString(result.restore.safetyCopy);
        EXPECT_EQ(contentOf(safety), broken);
        EXPECT_EQ(result.kept, !c.driveGone);
        if (c.driveGone) {
            // Nothing is made where the drive was; beside the saves only the safety copy.
            EXPECT_FALSE(QFileInfo::exists(drive));
            const QString standIn = SecondPlaceManager::standInFor(dir.filePath(QStringLiteral("saves")));
            EXPECT_EQ(result.standIn, standIn);
            EXPECT_EQ(QFileInfo(safety).absolutePath(), standIn + QStringLiteral("/before-restore"));
            QStringList left = treeOf(standIn);
            left.removeIf([](const QString &entry) {
                return entry.startsWith(QLatin1String("before-restore/")) && entry != QLatin1String("before-restore/");
            });
            EXPECT_EQ(left, (QStringList { QStringLiteral(".kestrane.lock"), QStringLiteral("before-restore/") }));
        } else {
            // The copy stays in the backup folder as one of this PC's, with its list.
            EXPECT_EQ(manifest::checkBackup(fileops::fromUtf8(local.toStdString())).state,
                manifest::BackupCheck::State::Intact);
            EXPECT_EQ(QFileInfo(safety).absolutePath(), backupFolder + QStringLiteral("/before-restore"));
            EXPECT_FALSE(QFileInfo::exists(local + QStringLiteral(".incomplete")));
        }
    }
}

namespace {

// Whether a program runs whose arguments name `path` (the rclone of a download into it).
bool runsWith(const QString &path)
{
    const QByteArray wanted = QFile::encodeName(path);
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(wanted))
            return true;
    }
    return false;
}

} // namespace

// A download cut by the server, a copy damaged there, or one the player cancels, restores
// nothing, leaves no work folder, and says why with the next step.
TEST_F(SecondPlaceTest, ARestoreWhoseDownloadIsCutDamagedOrCancelledRestoresNothing)
{
    const QString name = QStringLiteral("20260101_100000_savefile");
    const QString copy = makeCopy(name, QByteArray(3 * 1024 * 1024, 'b'));
    makePlaces(runnerFor());
    turnOn();
    places->copyCounted(copy);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    ASSERT_EQ(places->problem(), QString());
    backups = std::make_unique<BackupManager>(config.get());
    ASSERT_TRUE(QDir(dir.filePath(QStringLiteral("backups"))).removeRecursively());
    const QMap<QString, QByteArray> saves = contentOf(dir.filePath(QStringLiteral("saves")));
    const QString work = dir.filePath(QStringLiteral("backups/manual-save/") + name + QStringLiteral(".incomplete"));

    const auto restore = [&](std::function<void()> meanwhile, std::shared_ptr<RcloneCancel> cancel = {}) {
        QString problem;
        bool done = false;
        places.reset();
        // Slow enough to be cut mid-file.
        makePlaces(runnerFor(),
            { QStringLiteral("--bwlimit"), QStringLiteral("1M"), QStringLiteral("--low-level-retries"),
                QStringLiteral("1") });
        [](SecondPlaceManager *places, QString *problem, bool *done,
            std::shared_ptr<RcloneCancel> cancel) -> QCoro::Task<> {
            try {
                // Watched as the page watches it: the watch ends with the download.
                RestoreJob job;
                job.progress = [](const backup::CopyProgress &) {};
                co_await places->restoreFromThere(
                    { QStringLiteral("manual-save"), QStringLiteral("20260101_100000_savefile") }, std::move(job), {},
                    cancel);
            } catch (const SecondPlaceError &e) {
                *problem = QString::fromStdString(e.what());
            }
            *done = true;
        }(places.get(), &problem, &done, cancel);
        if (meanwhile)
            meanwhile();
        EXPECT_TRUE(waitUntil([&] { return done; }, 60000));
        return problem;
    };

    const auto midway = [&] {
        ASSERT_TRUE(waitUntil(
            [&] { return !QDir(work).entryList({ QStringLiteral("big.dat*") }, QDir::Files | QDir::Hidden).isEmpty(); },
            60000));
    };
    const QString there = onServer(QStringLiteral("Kestrane"));
    const QMap<QString, QByteArray> sent = contentOf(there);
    const auto cancel = std::make_shared<RcloneCancel>();
    const QString cancelled = restore(
        [&] {
            midway();
            ASSERT_TRUE(runsWith(work));
            cancel->cancel();
        },
        cancel);
    EXPECT_EQ(cancelled, QStringLiteral("The restore was cancelled. Your saves were not changed."));
    EXPECT_FALSE(runsWith(work));
    EXPECT_EQ(contentOf(dir.filePath(QStringLiteral("saves"))), saves);
    EXPECT_EQ(contentOf(there), sent);
    EXPECT_EQ(treeOf(dir.filePath(QStringLiteral("backups"))),
        (QStringList { QStringLiteral(".kestrane.lock"), QStringLiteral("manual-save/") }));

    const QString cut = restore([&] {
        midway();
        server->kill();
    });
    EXPECT_EQ(cut,
        QStringLiteral("Kestrane lost the connection to testdav while the copy came down: check the connection to it "
                       "and try again."));
    EXPECT_EQ(contentOf(dir.filePath(QStringLiteral("saves"))), saves);
    EXPECT_EQ(treeOf(dir.filePath(QStringLiteral("backups"))),
        (QStringList { QStringLiteral(".kestrane.lock"), QStringLiteral("manual-save/") }));

    ASSERT_TRUE(server->start());
    writeFile(
        onServer(QStringLiteral("Kestrane/manual-save/") + name + QStringLiteral("/profile.dat")), "changed there");
    const QString damaged = restore({});
    EXPECT_EQ(damaged,
        QStringLiteral("The copy on testdav:Kestrane is damaged: 1 of its files differ from its checksum list. Restore "
                       "another copy, or this one once it has been sent again."));
    EXPECT_EQ(contentOf(dir.filePath(QStringLiteral("saves"))), saves);
    EXPECT_FALSE(QFileInfo::exists(work));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("backups/before-restore"))));
}

TEST_F(SecondPlaceTest, ACopyDamagedThereIsFoundByCheckingItAgainAndIsSentAgain)
{
    const QString copy = makeCopy(QStringLiteral("20260101_100000_savefile"));
    makePlaces(runnerFor());
    turnOn();
    places->copyCounted(copy);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    const QString there = onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile"));
    const CopyName name { QStringLiteral("manual-save"), QStringLiteral("20260101_100000_savefile") };

    QString problem = QStringLiteral("not run");
    runTask([&]() -> QCoro::Task<> { problem = co_await places->checkThere(name); });
    EXPECT_EQ(problem, QString());

    // Same size, other bytes: only reading it back can tell.
    writeFile(there + QStringLiteral("/garage/car1.dat"), QByteArray(4096, 'X'));
    runTask([&]() -> QCoro::Task<> { problem = co_await places->checkThere(name); });
    EXPECT_EQ(
        problem, QStringLiteral("The copy on testdav:Kestrane was no longer as it was sent: Kestrane sends it again."));
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(readFile(there + QStringLiteral("/garage/car1.dat")), QByteArray(4096, 'c'));
    EXPECT_EQ(places->placeText(copy), QStringLiteral("Also on testdav:Kestrane · checked today"));

    // With this PC's copy gone, the copy there is read against its own list.
    ASSERT_TRUE(QDir(copy).removeRecursively());
    runTask([&]() -> QCoro::Task<> { problem = co_await places->checkThere(name); });
    EXPECT_EQ(problem, QString());
    writeFile(there + QStringLiteral("/garage/car1.dat"), QByteArray(4096, 'Y'));
    runTask([&]() -> QCoro::Task<> { problem = co_await places->checkThere(name); });
    EXPECT_EQ(problem,
        QStringLiteral("The copy on testdav:Kestrane is damaged: 1 of its files differ from its checksum list."));
}

// SFTP keeps hashes (md5, sha1): the check compares them instead of reading the copy back,
// and still finds a file changed there without a change of size.
TEST_F(SecondPlaceTest, OverSftpTheCheckUsesTheServersHashes)
{
    server = std::make_unique<RcloneServer>(dir.filePath(QStringLiteral("server")), QStringLiteral("player"),
        QStringLiteral("s3cret"), RcloneServer::Protocol::Sftp);
    ASSERT_TRUE(server->start());
    const QString copy = makeCopy(QStringLiteral("20260101_100000_savefile"));
    makePlaces(runnerFor());
    turnOn();
    places->copyCounted(copy);
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(places->problem(), QString());
    const QString there = onServer(QStringLiteral("Kestrane/manual-save/20260101_100000_savefile"));
    EXPECT_EQ(treeOf(there), treeOf(copy));

    writeFile(there + QStringLiteral("/garage/car1.dat"), QByteArray(4096, 'X'));
    QString problem;
    runTask([&]() -> QCoro::Task<> {
        problem = co_await places->checkThere(
            { QStringLiteral("manual-save"), QStringLiteral("20260101_100000_savefile") });
    });
    EXPECT_EQ(
        problem, QStringLiteral("The copy on testdav:Kestrane was no longer as it was sent: Kestrane sends it again."));
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    EXPECT_EQ(readFile(there + QStringLiteral("/garage/car1.dat")), QByteArray(4096, 'c'));
}

// A place that fills up mid-copy says so with the next step, and leaves no copy under its
// final name: a small tmpfs behind each server (root only). rclone's WebDAV server answers
// the upload with 405 and says nothing of its room; its SFTP server fails the write and says
// how much room is left.
TEST_F(SecondPlaceTest, APlaceWithoutRoomSaysSoAndHoldsNoHalfCopy)
{
    const QString small = dir.filePath(QStringLiteral("small"));
    QDir().mkpath(small);
    if (QProcess::execute(QStringLiteral("mount"),
            { QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=2m"),
                QStringLiteral("tmpfs"), small })
        != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs (needs root)";
    const std::shared_ptr<void> unmount(nullptr, [&](void *) {
        places.reset();
        server.reset();
        QProcess::execute(QStringLiteral("umount"), { small });
    });
    QByteArray big(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char(i * 7919 % 251);
    const QString copy = makeCopy(QStringLiteral("20260101_100000_savefile"), big);
    const QString sentence = QStringLiteral("testdav:Kestrane has no room left for the copies: free some space "
                                            "there, or choose another place, and try again.");
    for (const auto protocol : { RcloneServer::Protocol::WebDav, RcloneServer::Protocol::Sftp }) {
        SCOPED_TRACE(protocol == RcloneServer::Protocol::Sftp ? "sftp" : "webdav");
        places.reset();
        server = std::make_unique<RcloneServer>(small, QStringLiteral("player"), QStringLiteral("s3cret"), protocol);
        ASSERT_TRUE(server->start());
        makePlaces(runnerFor());
        turnOn();
        places->copyCounted(copy);
        ASSERT_TRUE(waitUntil([&] { return stopped() && !places->problem().isEmpty(); }, 60000));
        EXPECT_EQ(places->problemKind(), RemoteProblem::NoRoom);
        EXPECT_EQ(places->problem(), sentence);
        EXPECT_EQ(places->waitingCount(), 1);
        EXPECT_FALSE(QFileInfo::exists(small + QStringLiteral("/Kestrane/manual-save/20260101_100000_savefile")));
        EXPECT_FALSE(
            QFileInfo::exists(small + QStringLiteral("/Kestrane/manual-save/20260101_100000_savefile.xxh128")));
    }

    // The check of a place that says how much room it has says so before anything is sent.
    QString answer;
    runTask([&]() -> QCoro::Task<> { answer = co_await places->checkPlace(config->secondPlace()); });
    EXPECT_EQ(answer, sentence);
}

// Answers every rclone command as a service that takes everything would, and keeps them.
class RecordingRunner : public RcloneRunner {
public:
    QList<QStringList> runs;
    // What a command prints, by its name.
    QMap<QString, QByteArray> outputs;
    QCoro::Task<RcloneRun> run(QStringList arguments) override
    {
        runs << arguments;
        RcloneRun answer { true, 0, {}, {} };
        if (arguments.front() == QLatin1String("listremotes"))
            answer.out = "testdav:\n";
        answer.out = outputs.value(arguments.front(), answer.out);
        co_return answer;
    }
    void stop() override { }
};

// What the player chose (the folder, the backup folder) only ever follows "--": it cannot
// become an option of rclone's, whatever it says. While a game runs, transfers keep to the
// bandwidth limit.
TEST_F(SecondPlaceTest, ThePlayersPathsNeverBecomeOptionsAndAGameRunLimitsTheBandwidth)
{
    auto runner = std::make_shared<RecordingRunner>();
    makePlaces(runner);
    turnOn(QStringLiteral("testdav:"), QStringLiteral("--config=/tmp/evil"));
    playing = true;
    places->copyCounted(makeCopy(QStringLiteral("20260101_100000_savefile")));
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    playing = false;
    places->copyCounted(makeCopy(QStringLiteral("20260101_110000_savefile")));
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));

    QStringList commands;
    QList<bool> limited;
    for (const QStringList &run : runner->runs) {
        commands << run.front();
        if (run.front() == QLatin1String("listremotes"))
            continue;
        const qsizetype end = run.indexOf(QStringLiteral("--"));
        ASSERT_GE(end, 1) << run.join(' ').toStdString();
        for (qsizetype i = end + 1; i < run.size(); ++i) {
            EXPECT_TRUE(run[i].startsWith(QLatin1String("testdav:")) || QFileInfo(run[i]).isAbsolute())
                << run.join(' ').toStdString();
        }
        for (qsizetype i = 0; i < end; ++i)
            EXPECT_FALSE(run[i].contains(QLatin1String("evil")) || run[i].contains(dir.path()))
                << run.join(' ').toStdString();
        if (run.front() == QLatin1String("copy"))
            limited << run.mid(0, end).join(' ').contains(QLatin1String("--bwlimit 2M"));
    }
    EXPECT_EQ(limited, (QList<bool> { true, false }));
    // The note of this PC's machine first, which holds the name there; a service that does not
    // say whether it keeps hashes is checked after the transfer.
    const QStringList oneUpload { "lsf", "copyto", "backend", "copy", "moveto", "check", "copyto" };
    EXPECT_EQ(commands, QStringList { "listremotes" } + oneUpload + QStringList { "listremotes" } + oneUpload);
    const QStringList &send = runner->runs[4];
    EXPECT_EQ(send.mid(send.indexOf(QStringLiteral("--")) + 1),
        (QStringList { dir.filePath(QStringLiteral("backups/manual-save/20260101_100000_savefile")),
            QStringLiteral("testdav:--config=/tmp/evil/manual-save/20260101_100000_savefile.incomplete") }));
}

// A copy the keep policy lets go loses its list before its folder: cut short between the two,
// what is left there is no copy.
TEST_F(SecondPlaceTest, ACopyLeavesTheRemoteListFirst)
{
    auto runner = std::make_shared<RecordingRunner>();
    runner->outputs[QStringLiteral("lsf")] = "20260101_100000_savefile/\n20260101_100000_savefile.xxh128\n"
                                             "20260102_100000_savefile/\n20260102_100000_savefile.xxh128\n";
    runTask([&] { return config->saveKeepPolicy({ std::nullopt, backup::KeepRule { 1, 0, 0 } }); });
    makePlaces(runner);
    turnOn();
    ASSERT_TRUE(waitUntil([&] { return settled(); }, 60000));
    QStringList removals;
    for (const QStringList &run : runner->runs)
        if (run.front() == QLatin1String("deletefile") || run.front() == QLatin1String("purge"))
            removals << run.front() + QLatin1Char(' ') + run.back();
    EXPECT_EQ(removals,
        (QStringList { "deletefile testdav:Kestrane/manual-save/20260101_100000_savefile.xxh128",
            "purge testdav:Kestrane/manual-save/20260101_100000_savefile" }));
}

// The list of what waits is ours, but lies beside the executable where anyone can edit it:
// a name in it never leads outside the backup folder, and a damaged file is an empty list.
TEST(UploadLedgerTest, NamesThatLeadElsewhereAndDamagedFilesAreLeftOut)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QLatin1String(UploadLedger::fileName));
    writeFile(path,
        R"({"waiting": [{"kind": "manual-save", "name": "20260101_100000_savefile"},
                        {"kind": "..", "name": "etc"}, {"kind": "manual-save", "name": "../../x"},
                        {"kind": "manual-save", "name": "--config=/x"}, {"kind": "manual-save", "name": "a\\b"},
                        {"kind": "manual-save", "name": "20260101_100000_savefile"}],
            "arrived": [{"kind": "first-boot", "name": "20260101_090000_savefile", "target": "nas:K",
                         "checked": "2026-01-01T09:05:00"},
                        {"kind": "manual-save", "name": "20260101_100000_savefile", "target": "nas:K",
                         "checked": "2026-01-01T10:05:00", "remoteName": "../../etc"}]})");
    UploadLedger ledger(path);
    ledger.load();
    EXPECT_EQ(ledger.waiting(),
        (QList<CopyName> { { QStringLiteral("manual-save"), QStringLiteral("20260101_100000_savefile") } }));
    const auto arrival = ledger.arrival(
        { QStringLiteral("first-boot"), QStringLiteral("20260101_090000_savefile") }, QStringLiteral("nas:K"));
    ASSERT_TRUE(arrival);
    EXPECT_EQ(arrival->checked, QDateTime(QDate(2026, 1, 1), QTime(9, 5)));

    EXPECT_FALSE(ledger.arrival(
        { QStringLiteral("manual-save"), QStringLiteral("20260101_100000_savefile") }, QStringLiteral("nas:K")));

    // Written whole, and read back the same, with the name a copy took there.
    ledger.enqueue({ QStringLiteral("first-boot"), QStringLiteral("20260102_100000_savefile") });
    const CopyName renamed { QStringLiteral("manual-save"), QStringLiteral("20260103_100000_savefile") };
    ledger.arrived(renamed, QStringLiteral("nas:K"), QDateTime(QDate(2026, 1, 3), QTime(10, 5)),
        QStringLiteral("20260103_100000_savefile-2"));
    UploadLedger again(path);
    again.load();
    EXPECT_EQ(again.waiting(), ledger.waiting());
    ASSERT_TRUE(again.arrival(renamed, QStringLiteral("nas:K")));
    EXPECT_EQ(
        again.arrival(renamed, QStringLiteral("nas:K"))->remoteName, QStringLiteral("20260103_100000_savefile-2"));

    for (const QByteArray &damaged : { QByteArray("{\"waiting\": [tr"), QByteArray("\xff\xfe"), QByteArray() }) {
        writeFile(path, damaged);
        UploadLedger broken(path);
        broken.load();
        EXPECT_TRUE(broken.waiting().isEmpty());
    }
}

TEST(RemoteProblemTest, RcloneErrorsBecomeTheKindsAPlayerIsToldOf)
{
    struct Case {
        const char *err;
        RemoteProblem kind;
    };
    const Case cases[] = {
        { "Failed to create file system for \"nas:K\": didn't find section in config file",
            RemoteProblem::UnknownRemote },
        { "Failed to create file system for \"dav:K\": read metadata failed: Unauthorized: 401 Unauthorized",
            RemoteProblem::LoginRefused },
        { "Failed to create file system for \"onedrive:\": couldn't fetch token: invalid_grant",
            RemoteProblem::LoginRefused },
        { "ERROR : big.dat: Failed to copy: Insufficient Storage: 507 Insufficient Storage", RemoteProblem::NoRoom },
        { "ERROR : big.dat: Failed to copy: write /srv/big.dat: no space left on device", RemoteProblem::NoRoom },
        // rclone serve webdav with its disk full.
        { "ERROR : big.dat: Failed to copy: Method Not Allowed: 405 Method Not Allowed", RemoteProblem::NoRoom },
        { "Propfind \"http://127.0.0.1:1/K\": dial tcp 127.0.0.1:1: connect: connection refused",
            RemoteProblem::Unreachable },
        { "something new went wrong", RemoteProblem::Other },
    };
    for (const Case &c : cases) {
        const RcloneRun run { true, 1, {},
            QByteArray("2027/01/02 07:02:04 NOTICE: Config file not found\n") + c.err + '\n' };
        EXPECT_EQ(problemOf(run), c.kind) << c.err;
    }
    EXPECT_EQ(problemOf({ false, -1, {}, {} }), RemoteProblem::NoRclone);
    EXPECT_EQ(problemOf({ true, 0, {}, {} }), RemoteProblem::None);
    EXPECT_EQ(lastErrorLine("2027/01/02 07:02:04 NOTICE: Config file not found\n"
                            "2027/01/02 07:02:04 ERROR : a.dat: Failed to copy: boom\n"),
        QStringLiteral("a.dat: Failed to copy: boom"));
}

} // namespace

namespace {

TEST(SecondPlaceSettingsTest, ASectionOfItsOwnAfterPathsOnlyOnceSetUp)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("saves"));
    QDir(dir.path()).mkpath(QStringLiteral("backups"));
    writeFile(dir.filePath(QStringLiteral("game.exe")), "game");
    const QString game = dir.filePath(QStringLiteral("game.exe"));
    const QString saves = dir.filePath(QStringLiteral("saves"));
    const QString backups = dir.filePath(QStringLiteral("backups"));
    const QString file = dir.filePath(QLatin1String(ConfigManager::fileName));
    const QByteArray paths
        = QStringLiteral("\n[Paths]\nGameExecutablePath = %1\nSaveDirectory = %2\nBackupDirectory = %3\n"
                         "BackupIntervalMinutes = 5\nBackupOnLaunch = true\n")
              .arg(game, saves, backups)
              .toUtf8();

    auto config = std::make_unique<ConfigManager>(dir.path());
    runTask([&] { return config->init(); });
    runTask([&] { return config->savePaths(game, saves, backups, 5, true); });
    EXPECT_EQ(readFile(file), paths); // as before, for a player who never sets it up

    runTask([&] { return config->saveSecondPlace({ true, QStringLiteral("onedrive:"), QStringLiteral("Kestrane") }); });
    const QByteArray withPlace = paths + "[SecondPlace]\nEnabled = true\nRemote = onedrive:\nFolder = Kestrane\n";
    EXPECT_EQ(readFile(file), withPlace);
    // Saving the paths keeps it, and a new start reads it back.
    runTask([&] { return config->savePaths(game, saves, backups, 5, true); });
    EXPECT_EQ(readFile(file), withPlace);
    config = std::make_unique<ConfigManager>(dir.path());
    runTask([&] { return config->init(); });
    EXPECT_EQ(
        config->secondPlace(), (SecondPlaceSettings { true, QStringLiteral("onedrive:"), QStringLiteral("Kestrane") }));
    EXPECT_EQ(config->secondPlace().target(), QStringLiteral("onedrive:Kestrane"));
    EXPECT_EQ(config->gameExecutablePath(), game);

    // Off again: the choice is remembered, nothing leaves.
    runTask([&] {
        return config->saveSecondPlace({ false, QStringLiteral("onedrive:"), QStringLiteral("Kestrane") });
    });
    EXPECT_EQ(readFile(file), paths + "[SecondPlace]\nEnabled = false\nRemote = onedrive:\nFolder = Kestrane\n");
}

TEST(SecondPlaceSettingsTest, WithoutSavedPathsNothingIsWritten)
{
    QTemporaryDir dir;
    ConfigManager config(dir.path());
    runTask([&] { return config.init(); });
    bool refused = false;
    runTask([&]() -> QCoro::Task<> {
        try {
            co_await config.saveSecondPlace({ true, QStringLiteral("onedrive:"), QString() });
        } catch (const std::runtime_error &) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QLatin1String(ConfigManager::fileName))));
}

} // namespace
