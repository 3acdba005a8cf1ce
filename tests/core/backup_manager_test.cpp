#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "base/folder_lock.h"
#include "base/verify_record.h"
#include "core/backup_library.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "support/failing_file_system.h"
#include "support/file_system_faults.h"
#include "support/test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Readable failures: the texts themselves, not their bytes.
void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

class RecordingTray : public TrayTooltip {
public:
    void setToolTip(const QString &text) override { tooltips.append(text); }
    void showMessage(const QString &title, const QString &text) override
    {
        EXPECT_EQ(title, "Kestrane");
        messages.append(text);
    }
    QStringList tooltips;
    QStringList messages;
};

// Holds the backup queue until released, so that a test can line work up behind it.
class QueueGate {
public:
    explicit QueueGate(BackupManager &manager)
    {
        manager.runExclusive([this] { m_semaphore.acquire(); });
    }
    ~QueueGate() { release(); }
    void release()
    {
        if (!m_released)
            m_semaphore.release();
        m_released = true;
    }

private:
    QSemaphore m_semaphore;
    bool m_released = false;
};

// What a listener sees at each notification.
struct Seen {
    qint64 count;
    bool watching;
    bool manualRunning;
    bool operator==(const Seen &) const = default;
};

class BackupManagerTest : public ::testing::Test {
protected:
    static constexpr auto minute = 40ms;

    BackupManagerTest()
    {
        writeFile(game, "exe");
        writeFile(save + "/a.dat", "alpha");
        writeFile(save + "/career/b.dat", "bravo");
        QDir().mkpath(backups);
    }

    void configure(bool onLaunch, const QString &interval = "1", const QString &saveFolder = {})
    {
        writeSettings(
            dir.filePath("app"), { game, saveFolder.isEmpty() ? save : saveFolder, backups, interval, onLaunch });
        config = std::make_unique<ConfigManager>(dir.filePath("app"));
        runTask([&] { return config->init(); });
        BackupManagerOptions options;
        options.clock = [this] { return now; };
        options.minute = minute;
        // Its reading would write beside the copies these tests list and count writes of.
        options.selfCheck = selfCheck;
        auto files = std::make_shared<FailingFileSystem>();
        files->at(Operation::Link, FailingFileSystem::everyCall,
            [this](const std::filesystem::path &, const std::filesystem::path &) {
                ++linkAttempts;
                if (failLinks)
                    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "no links");
            });
        // Plays the game's lock on the file named lockedName, which POSIX cannot do for real.
        files->at(Operation::Copy, FailingFileSystem::everyCall,
            [this](const std::filesystem::path &from, const std::filesystem::path &) {
                if (!lockedName.empty() && from.filename() == lockedName)
                    throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy), "locked");
                if (!unreadableName.empty() && from.filename() == unreadableName)
                    throw std::system_error(std::make_error_code(std::errc::permission_denied), "unreadable");
                if (fullDrive)
                    throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "full");
                if (slowCopies)
                    QThread::msleep(20);
                if (holdNextCopy.exchange(false)) {
                    copyHeld.release();
                    copyReleased.acquire();
                }
                ++copiedFiles;
            });
        // Whether the backup folder's lock is held (by the job writing) at every write.
        files->at(Operation::WriteFile, FailingFileSystem::everyCall,
            [this](const std::filesystem::path &path, const std::filesystem::path &) {
                const auto probe = fileops::ExclusiveLock::tryAcquire(
                    std::filesystem::path(backups.toStdString()) / backup::lockFileName);
                (probe ? writtenUnlocked : writtenLocked).push_back(fileops::toUtf8(path.filename()));
            });
        options.files = files;
        manager = std::make_unique<BackupManager>(config.get(), options);
        manager->setTrayTooltip(&tray);
        QObject::connect(manager.get(), &BackupManager::changed, [this] {
            seen.push_back({ manager->totalBackupsSession(), manager->isWatching(), manager->isManualBackupRunning() });
        });
    }

    void start()
    {
        runTask([&] { return manager->startWatchingAndTakeFirstBackup(); });
    }

    RestoreResult restore(const QString &backup, std::function<bool()> gameRuns = {})
    {
        RestoreResult result;
        runTask([&]() -> QCoro::Task<> {
            result = co_await manager->restoreBackup({ backup.toStdString(), std::move(gameRuns), {} });
        });
        return result;
    }

    ManualBackupResult manual()
    {
        ManualBackupResult result;
        runTask([&]() -> QCoro::Task<> { result = co_await manager->takeManualBackup(); });
        return result;
    }

    // The names in a folder, without the lists a backup keeps beside itself ("<folder>.xxh128",
    // a snapshot's "<folder>.own", ".kept", ".damaged", a copy's ".verified", ".linked") and the
    // history's record of the saves' size; a list whose backup is missing is still named.
    QStringList entries(const QString &folder) const
    {
        QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
        names.removeIf([&](const QString &name) {
            if (name == QStringLiteral(".kestrane-saves-size"))
                return true;
            for (const QString &suffix : { QStringLiteral(".xxh128"), QStringLiteral(".own"), QStringLiteral(".kept"),
                     QStringLiteral(".damaged"), QStringLiteral(".owner"), QStringLiteral(".verified"),
                     QStringLiteral(".linked") })
                if (name.endsWith(suffix) && QFileInfo(QDir(folder).filePath(name.chopped(suffix.size()))).isDir())
                    return true;
            return false;
        });
        return names;
    }

    // The last tooltip's lines after the first are the sentence, wrapped.
    bool toolTipTells(QString sentence) const
    {
        return tray.tooltips.last().section(QLatin1Char('\n'), 1).remove(QLatin1Char('\n')).remove(QLatin1Char(' '))
            == sentence.remove(QLatin1Char(' '));
    }

    // Every tooltip set, first line only (a failure's sentence follows on the next lines).
    QStringList tooltipHeads() const
    {
        QStringList out;
        for (const QString &tip : tray.tooltips)
            out << tip.section(QLatin1Char('\n'), 0, 0);
        return out;
    }

    QTemporaryDir dir;
    QString game = dir.filePath("game/racing.exe");
    QString save = dir.filePath("Saves/Profile");
    QString backups = dir.filePath("SaveBackups");
    QDateTime now { QDate(2025, 3, 14), QTime(14, 5, 9) };
    RecordingTray tray;
    std::vector<Seen> seen;
    std::string lockedName;
    std::string unreadableName;
    bool failLinks = false;
    bool selfCheck = false;
    std::atomic<int> linkAttempts { 0 };
    std::atomic<bool> fullDrive { false };
    std::atomic<bool> slowCopies { false };
    std::atomic<int> copiedFiles { 0 };
    // The names of the files written with the backup folder's lock held, and without.
    std::vector<std::string> writtenLocked;
    std::vector<std::string> writtenUnlocked;
    // Set, the next file copied waits for copyReleased after it has told copyHeld.
    std::atomic<bool> holdNextCopy { false };
    QSemaphore copyHeld;
    QSemaphore copyReleased;
    std::unique_ptr<ConfigManager> config;
    std::unique_ptr<BackupManager> manager;
    LogCapture log;
};

} // namespace

TEST_F(BackupManagerTest, StartWithLaunchCopyCountsItAndFillsTheMirror)
{
    configure(true, "5");
    start();
    EXPECT_EQ(manager->totalBackupsSession(), 1);
    EXPECT_EQ(manager->lastBackupTime(), now);
    EXPECT_THAT(tooltipHeads(),
        ElementsAre("Kestrane - Backing up\u2026 \u00b7 Last backup: 14:05:09", "Kestrane - Last backup: 14:05:09"));
    EXPECT_THAT(entries(backups + "/first-boot"), ElementsAre("20250314_140509_savefile"));
    EXPECT_EQ(readFile(backups + "/first-boot/20250314_140509_savefile/career/b.dat"), "bravo");
    EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "alpha");
    EXPECT_THAT(entries(backups), ElementsAre("current-save", "first-boot"));
    // Counted copy first, then the run becomes active.
    EXPECT_THAT(seen, ElementsAre(Seen { 1, false, false }, Seen { 1, true, false }));
    EXPECT_EQ(manager->mirrorPeriod(), 5 * minute);
}

TEST_F(BackupManagerTest, StartWithoutLaunchCopyCountsNothingUntilTheFirstTick)
{
    configure(false, "3");
    start();
    EXPECT_EQ(manager->totalBackupsSession(), 0);
    EXPECT_FALSE(manager->lastBackupTime());
    EXPECT_TRUE(tooltipHeads().isEmpty());
    // The launch copies' folder is made even without a launch copy.
    EXPECT_TRUE(QFileInfo(backups + "/first-boot").isDir());
    EXPECT_TRUE(entries(backups + "/first-boot").isEmpty());
    EXPECT_THAT(entries(backups + "/current-save"), ElementsAre("a.dat", "career"));
    EXPECT_THAT(seen, ElementsAre(Seen { 0, true, false }));
    EXPECT_EQ(manager->mirrorPeriod(), 3 * minute);

    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() == 1; }));
    EXPECT_EQ(manager->lastBackupTime(), now);
    EXPECT_THAT(tooltipHeads(), ElementsAre("Kestrane - Last backup: 14:05:09"));
}

// The tray names the program alone until a backup has a time to show: copies that count
// nothing leave it so, and "Backing up…" is only ever told beside a time.
TEST_F(BackupManagerTest, TheTooltipIsTheNameUntilTheFirstBackup)
{
    const QString busy = QStringLiteral("Kestrane - Backing up\u2026 \u00b7 ");
    struct Case {
        const char *name;
        std::function<void()> run;
        QStringList tooltips; // first lines, in the order they were set
    };
    const Case cases[] = {
        { "a start without the launch copy", [&] { start(); }, {} },
        { "a start with the launch copy", [&] { configure(true, "60"), start(); },
            { busy + "Last backup: 14:05:09", "Kestrane - Last backup: 14:05:09" } },
        { "a manual copy that is incomplete",
            [&] {
                unreadableName = "b.dat";
                EXPECT_EQ(manual().failedEntries, 1);
            },
            {} },
        { "a manual copy that fails",
            [&] {
                fullDrive = true;
                runTask([&]() -> QCoro::Task<> {
                    try {
                        co_await manager->takeManualBackup();
                    } catch (const std::exception &) {
                    }
                });
            },
            {} },
        { "a manual copy", [&] { manual(); }, { busy + "Last backup: 14:05:09", "Kestrane - Last backup: 14:05:09" } },
        { "a manual copy after a counted one",
            [&] {
                manual();
                now = now.addSecs(5);
                manual();
            },
            { busy + "Last backup: 14:05:09", "Kestrane - Last backup: 14:05:09", busy + "Last backup: 14:05:09",
                busy + "Last backup: 14:05:14", "Kestrane - Last backup: 14:05:14" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(backups).removeRecursively();
        QDir().mkpath(backups);
        unreadableName.clear();
        fullDrive = false;
        now = QDateTime(QDate(2025, 3, 14), QTime(14, 5, 9));
        tray.tooltips.clear();
        configure(false, "60");
        c.run();
        manager->stopWatching();
        EXPECT_THAT(tooltipHeads(), ::testing::ElementsAreArray(c.tooltips));
    }
}

TEST_F(BackupManagerTest, EveryTickRefreshesTheMirrorAndCountsUntilStopped)
{
    configure(false);
    start();
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() == 1; }));
    writeFile(save + "/a.dat", "alpha 2");
    now = now.addSecs(75);
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() == 3; }));
    EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "alpha 2");

    manager->stopWatching();
    EXPECT_FALSE(manager->isWatching());
    EXPECT_FALSE(manager->mirrorPeriod());
    // A refresh already under way at the stop may still count (see below); none starts after.
    runTask([&] { return manager->runExclusive([] {}); });
    const qint64 countAtStop = manager->totalBackupsSession();
    // Read once no tick can begin another copy ("Backing up…" would come first).
    EXPECT_EQ(tooltipHeads().last(), "Kestrane - Last backup: 14:06:24");
    // The ticks a timer left running would make, and their refreshes.
    waitForTicksOf(minute);
    runTask([&] { return manager->runExclusive([] {}); });
    EXPECT_EQ(manager->totalBackupsSession(), countAtStop);
    EXPECT_EQ(seen.back(), (Seen { countAtStop, false, false }));

    // A new run keeps counting where the last one ended.
    start();
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() == countAtStop + 1; }));
    manager->stopWatching();
}

// A tick whose refresh waits in the queue is not doubled by later ticks, and still counts
// when the run is stopped before it finishes.
TEST_F(BackupManagerTest, QueuedTickCountsOnceEvenAfterStop)
{
    configure(false);
    start();
    auto gate = std::make_unique<QueueGate>(*manager);
    ASSERT_TRUE(waitUntil([&] { return log.lines().count("Mirror refresh still in progress; tick skipped") >= 2; }));
    manager->stopWatching();
    EXPECT_EQ(manager->totalBackupsSession(), 0);
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() == 1; }));
    // A skipped tick that had queued a refresh after all would count once the queue is through.
    waitForTicksOf(minute);
    runTask([&] { return manager->runExclusive([] {}); });
    EXPECT_EQ(manager->totalBackupsSession(), 1);
    EXPECT_FALSE(manager->isWatching());
}

TEST_F(BackupManagerTest, SecondStartDoesNothing)
{
    configure(true, "60");
    start();
    seen.clear();
    now = now.addSecs(1);
    start();
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(entries(backups + "/first-boot").size(), 1);

    // Nor does one that comes while the first is still starting.
    manager->stopWatching();
    seen.clear();
    QueueGate gate(*manager);
    bool firstDone = false;
    // Capture-less: the coroutine keeps its parameters, not a closure that dies with the statement.
    auto first = [](BackupManager *starting, bool *done) -> QCoro::Task<> {
        co_await starting->startWatchingAndTakeFirstBackup();
        *done = true;
    }(manager.get(), &firstDone);
    start();
    EXPECT_FALSE(firstDone);
    gate.release();
    ASSERT_TRUE(waitUntil([&] { return firstDone; }));
    EXPECT_EQ(entries(backups + "/first-boot").size(), 2);
    EXPECT_THAT(seen, ElementsAre(Seen { 2, false, false }, Seen { 2, true, false }));
    manager->stopWatching();
}

TEST_F(BackupManagerTest, ManualCopiesWorkWithAndWithoutAGame)
{
    configure(false, "60");
    ManualBackupResult result = manual();
    EXPECT_EQ(result.outcome, ManualBackupResult::Outcome::Created);
    EXPECT_THAT(entries(backups + "/manual-save"), ElementsAre("20250314_140509_savefile"));
    EXPECT_EQ(readFile(backups + "/manual-save/20250314_140509_savefile/a.dat"), "alpha");
    EXPECT_THAT(seen, ElementsAre(Seen { 0, false, true }, Seen { 1, false, false }));

    start();
    now = now.addSecs(2700);
    result = manual();
    EXPECT_EQ(result.outcome, ManualBackupResult::Outcome::Created);
    EXPECT_EQ(manager->totalBackupsSession(), 2);
    EXPECT_EQ(tooltipHeads().last(), "Kestrane - Last backup: 14:50:09");
    EXPECT_THAT(entries(backups + "/manual-save"), ElementsAre("20250314_140509_savefile", "20250314_145009_savefile"));
    EXPECT_TRUE(manager->isWatching());
    manager->stopWatching();
}

// Two presses within one second (or a clock set back): two complete copies, each named in
// its result, and neither holds files of the other's moment.
TEST_F(BackupManagerTest, ManualCopiesInOneSecondAreTwoFolders)
{
    configure(false, "60");
    EXPECT_EQ(manual().folder, "20250314_140509_savefile");
    QFile::remove(save + "/career/b.dat");
    writeFile(save + "/c.dat", "charlie");
    const ManualBackupResult second = manual();
    EXPECT_EQ(second.folder, "20250314_140509_savefile-2");
    EXPECT_THAT(
        entries(backups + "/manual-save"), ElementsAre("20250314_140509_savefile", "20250314_140509_savefile-2"));
    EXPECT_TRUE(QFile::exists(backups + "/manual-save/20250314_140509_savefile/career/b.dat"));
    EXPECT_FALSE(QFile::exists(backups + "/manual-save/20250314_140509_savefile-2/career/b.dat"));
    EXPECT_EQ(readFile(backups + "/manual-save/20250314_140509_savefile-2/c.dat"), "charlie");
    EXPECT_EQ(manager->totalBackupsSession(), 2);
}

TEST_F(BackupManagerTest, ManualCopyIsNotStartedTwice)
{
    configure(false, "60");
    auto gate = std::make_unique<QueueGate>(*manager);
    std::optional<ManualBackupResult> first;
    auto task = [](BackupManager *backups, std::optional<ManualBackupResult> *result) -> QCoro::Task<> {
        *result = co_await backups->takeManualBackup();
    }(manager.get(), &first);
    EXPECT_TRUE(manager->isManualBackupRunning());
    EXPECT_EQ(manual().outcome, ManualBackupResult::Outcome::AlreadyRunning);
    gate->release();
    ASSERT_TRUE(waitUntil([&] { return first.has_value(); }));
    EXPECT_EQ(first->outcome, ManualBackupResult::Outcome::Created);
    EXPECT_FALSE(manager->isManualBackupRunning());
    EXPECT_EQ(manager->totalBackupsSession(), 1);
}

TEST_F(BackupManagerTest, SkippedFilesAreReportedToTheDashboard)
{
    lockedName = "b.dat";
    configure(false, "60");
    const ManualBackupResult result = manual();
    EXPECT_EQ(result.outcome, ManualBackupResult::Outcome::Created);
    EXPECT_EQ(result.skippedFiles, 1);
    EXPECT_EQ(manager->lastSkippedFiles(), 1);
    EXPECT_EQ(manager->totalBackupsSession(), 1);
    lockedName.clear();
    now = now.addSecs(1);
    EXPECT_EQ(manual().skippedFiles, 0);
    EXPECT_EQ(manager->lastSkippedFiles(), 0);
}

TEST_F(BackupManagerTest, IncompleteConfigurationDoesNothing)
{
    configure(true, "5", dir.filePath("Missing"));
    start();
    EXPECT_FALSE(manager->isWatching());
    EXPECT_TRUE(entries(backups).isEmpty());
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(manual().outcome, ManualBackupResult::Outcome::NotConfigured);
    EXPECT_TRUE(entries(backups).isEmpty());
    EXPECT_EQ(manager->totalBackupsSession(), 0);
}

TEST_F(BackupManagerTest, FailingCopiesDoNotCount)
{
    configure(true, "1");
    // A file where the manual folder must go.
    writeFile(backups + "/manual-save", "in the way");
    EXPECT_ANY_THROW(manual());
    EXPECT_FALSE(manager->isManualBackupRunning());
    EXPECT_EQ(manager->totalBackupsSession(), 0);
    EXPECT_THAT(seen, ElementsAre(Seen { 0, false, true }, Seen { 0, false, false }));

    // A launch copy that fails does not end the run (see ARunGoesOn... below).
    writeFile(backups + "/first-boot", "in the way");
    EXPECT_NO_THROW(start());
    EXPECT_TRUE(manager->isWatching());
    EXPECT_EQ(manager->totalBackupsSession(), 0);
    manager->stopWatching();

    // A tick that fails is logged, not counted, and the next one tries again.
    QFile::remove(backups + "/first-boot");
    start();
    ASSERT_EQ(manager->totalBackupsSession(), 1);
    QDir(backups).removeRecursively();
    writeFile(backups, "in the way");
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(log.lines().begin(), log.lines().end(),
            [](const QString &line) { return line.startsWith("Error refreshing backup mirror: "); });
    }));
    EXPECT_EQ(manager->totalBackupsSession(), 1);
    QFile::remove(backups);
    QDir().mkpath(backups);
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() == 2; }));
    EXPECT_TRUE(QFile::exists(backups + "/current-save/career/b.dat"));
    manager->stopWatching();
}

TEST_F(BackupManagerTest, IntervalOfZeroOrLessFallsBackToFiveMinutes)
{
    for (const char *interval : { "0", "-3" }) {
        configure(false, interval);
        start();
        EXPECT_EQ(manager->mirrorPeriod(), 5 * minute) << interval;
        EXPECT_TRUE(
            log.contains(QStringLiteral("Backup interval of %1 minutes is not valid; using 5 minutes").arg(interval)));
        manager->stopWatching();
    }
    configure(false, "100000000");
    start();
    EXPECT_EQ(manager->mirrorPeriod(), std::chrono::milliseconds(std::numeric_limits<int>::max()));
    manager->stopWatching();
}

TEST_F(BackupManagerTest, WhatIsNotAGoodBackupIsNotCounted)
{
    configure(false, "1");
    start();
    // A save folder that is gone at a tick: the mirror stays, and nothing moves.
    QDir(save).removeRecursively();
    ASSERT_TRUE(
        waitUntil([&] { return log.lines().count("Save folder not found, mirror left as it was: " + save) >= 2; }));
    EXPECT_EQ(manager->totalBackupsSession(), 0);
    EXPECT_FALSE(manager->lastBackupTime());
    EXPECT_THAT(tooltipHeads(),
        ::testing::Each(::testing::AnyOf(QString("Kestrane - Last backup failed: 14:05:09"),
            QString("Kestrane - Backing up\u2026 \u00b7 Last backup failed: 14:05:09"))));
    EXPECT_THAT(tray.messages,
        ElementsAre("Kestrane could not update the latest mirror: the save folder " + save
            + " cannot be found. The previous mirror is kept. Connect its drive, or restore a backup from the "
              "Backups page."));
    EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "alpha");
    manager->stopWatching();

    // A file that cannot be read: the copy holds the rest, says what is missing, is not counted.
    writeFile(save + "/a.dat", "alpha");
    writeFile(save + "/career/b.dat", "bravo");
    unreadableName = "b.dat";
    const ManualBackupResult result = manual();
    EXPECT_EQ(result.outcome, ManualBackupResult::Outcome::Created);
    EXPECT_EQ(result.failedEntries, 1);
    EXPECT_TRUE(result.firstFailure.contains("b.dat")) << result.firstFailure.toStdString();
    EXPECT_EQ(manager->totalBackupsSession(), 0);
    EXPECT_EQ(readFile(backups + "/manual-save/20250314_140509_savefile/a.dat"), "alpha");
    EXPECT_FALSE(manager->isManualBackupRunning());
}

TEST_F(BackupManagerTest, EndingTheProgramStopsACopyAtItsNextFileAndTheNextStartClearsIt)
{
    for (int i = 0; i < 200; ++i)
        writeFile(save + QStringLiteral("/bulk/f%1.dat").arg(i), "data");
    configure(false, "60");
    slowCopies = true;
    bool ended = false;
    std::optional<std::string> failure;
    auto copy = [](BackupManager *m, bool *done, std::optional<std::string> *error) -> QCoro::Task<> {
        try {
            co_await m->takeManualBackup();
        } catch (const std::exception &e) {
            *error = e.what();
        }
        *done = true;
    };
    copy(manager.get(), &ended, &failure);
    ASSERT_TRUE(waitUntil([&] { return copiedFiles >= 5; }));
    manager->stopAllWork();
    const int copiedAtStop = copiedFiles;
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    EXPECT_LE(copiedFiles - copiedAtStop, 1);
    EXPECT_EQ(failure, "The copy was stopped");
    EXPECT_EQ(manager->totalBackupsSession(), 0);
    EXPECT_TRUE(entries(backups + "/manual-save").isEmpty());

    // A kill at the same moment leaves the work folder; the next start removes it.
    QDir().mkpath(backups + "/manual-save/20250314_140509_savefile.incomplete/bulk");
    QDir().mkpath(backups + "/current-save.incomplete");
    configure(false, "60");
    runTask([&] { return manager->repairAfterInterruption(); });
    EXPECT_TRUE(entries(backups + "/manual-save").isEmpty());
    EXPECT_FALSE(QFile::exists(backups + "/current-save.incomplete"));
}

TEST_F(BackupManagerTest, TicksKeepTheMirrorTheyReplaceUnlessTheDriveCannotLink)
{
    for (bool linksWork : { true, false }) {
        SCOPED_TRACE(linksWork ? "links work" : "links fail");
        QDir(backups).removeRecursively();
        QDir().mkpath(backups);
        failLinks = !linksWork;
        configure(false, "1");
        start();
        writeFile(save + "/a.dat", "alpha 2");
        now = now.addSecs(60);
        ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() >= 2; }));
        manager->stopWatching();
        runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });
        const QStringList snapshots = entries(backups + "/mirror-history");
        if (linksWork) {
            ASSERT_FALSE(snapshots.isEmpty());
            // The first tick kept the mirror of the run's first refresh, taken at its time.
            EXPECT_EQ(snapshots.first(), "20250314_140509_savefile");
            EXPECT_EQ(readFile(backups + "/mirror-history/" + snapshots.first() + "/a.dat"), "alpha");
        } else {
            EXPECT_TRUE(snapshots.isEmpty());
            EXPECT_EQ(log.lines().count("Mirror history is off for this run: the backup drive cannot link files"), 1);
        }
        EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "alpha 2");
        now = QDateTime(QDate(2025, 3, 14), QTime(14, 5, 9));
        manager->stopWatching();
        writeFile(save + "/a.dat", "alpha");
    }
}

// While the game runs the window is hidden: every problem reaches the tray, once per kind
// and run, and the tooltip tells of a failure until the next good copy.
TEST_F(BackupManagerTest, ProblemsOfARunReachTheTrayOncePerKind)
{
    unreadableName = "b.dat";
    configure(true, "1");
    start();
    ASSERT_EQ(tray.messages.size(), 2);
    const QString file = QDir::toNativeSeparators(save + "/career/b.dat");
    // A file the permissions keep out is named with what to do, never in the system's words.
    EXPECT_EQ(tray.messages[0],
        "Kestrane could not copy 1 file into the launch backup (Kestrane is not allowed to read " + file
            + ": check the file's permissions). This backup is not counted; earlier backups are kept.");
    EXPECT_EQ(tray.messages[1],
        "Kestrane could not copy 1 file into the latest mirror (Kestrane is not allowed to read " + file
            + ": check the file's permissions). Their previous copies are kept; this update is not counted.");
    // Told while the start still copies, and left standing once it is done. Both copies hold
    // the rest of the saves: incomplete, with how much is missing, not "unprotected".
    EXPECT_THAT(tooltipHeads(),
        ElementsAre("Kestrane - Backing up\u2026 \u00b7 Backup incomplete at 14:05:09 (1 of 2 files left out)",
            "Kestrane - Backing up\u2026 \u00b7 Backup incomplete at 14:05:09 (1 of 2 files not updated)",
            "Kestrane - Backup incomplete at 14:05:09 (1 of 2 files not updated)"));
    // The sentence follows on short lines: a tooltip is as wide as its longest line.
    const QStringList lines = tray.tooltips.last().split('\n');
    ASSERT_GT(lines.size(), 2);
    for (const QString &line : lines.mid(1))
        EXPECT_LE(line.size(), BackupManager::toolTipLineLength) << line.toStdString();
    EXPECT_TRUE(toolTipTells(tray.messages[1]));
    EXPECT_EQ(manager->lastFailureTime(), now);

    // Every tick fails the same way: the tray is not told again.
    const auto incompleteRefreshes = [&] {
        return std::count_if(log.lines().begin(), log.lines().end(),
            [](const QString &line) { return line.startsWith("Mirror refresh is incomplete"); });
    };
    const auto before = incompleteRefreshes();
    ASSERT_TRUE(waitUntil([&] { return incompleteRefreshes() >= before + 2; }));
    EXPECT_EQ(tray.messages.size(), 2);
    EXPECT_EQ(manager->runProblems(), tray.messages);

    // A good copy clears the failure; a file in use is no failure, and no news for the tray.
    // Changed on the backup queue, between two refreshes: a tick reading the file half
    // written would see saves cut short.
    runTask([&]() -> QCoro::Task<> {
        co_await manager->runExclusive([this] {
            unreadableName.clear();
            writeFile(save + "/a.dat", "alpha, changed while the game holds it");
            lockedName = "a.dat";
        });
    });
    const qsizetype tooltipsBefore = tray.tooltips.size();
    now = now.addSecs(60);
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() == 1; }));
    EXPECT_FALSE(manager->lastFailureTime());
    // The ticks go on: the next may already say "Backing up…" before the time it shows.
    EXPECT_TRUE(tooltipHeads().mid(tooltipsBefore).contains("Kestrane - Last backup: 14:06:09"))
        << tooltipHeads().join('|').toStdString();
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() == 2; }));
    EXPECT_TRUE(tray.messages.mid(2).isEmpty()) << tray.messages.join("\n").toStdString();
    EXPECT_EQ(manager->lastSkippedFiles(), 1);
    EXPECT_TRUE(log.contains("1 file in use was not copied into current-save; its previous copy is kept"));

    // A refresh that cannot run at all: the backup folder replaced by a file.
    // Swapped on the backup queue, between two refreshes: one running in between would make
    // the folder again.
    lockedName.clear();
    runTask([&]() -> QCoro::Task<> {
        co_await manager->runExclusive([this] {
            QDir(backups).removeRecursively();
            writeFile(backups, "in the way");
        });
    });
    ASSERT_TRUE(waitUntil([&] { return tray.messages.size() == 3; }));
    EXPECT_TRUE(tray.messages[2].startsWith("Kestrane could not update the latest mirror: "));
    EXPECT_TRUE(tray.messages[2].endsWith(". The previous mirror is kept."));
    // The last good copy stays beside the failure, which says the tray's words again.
    EXPECT_TRUE(tooltipHeads().last().startsWith("Kestrane - Last backup: 14:06:09 \u00b7 failed at "))
        << tooltipHeads().last().toStdString();
    EXPECT_TRUE(toolTipTells(tray.messages[2]));
    // The last refresh of this run ends before the next run starts, so that it tells nothing there.
    manager->stopWatching();
    runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });

    // A new run tells again.
    QFile::remove(backups);
    QDir().mkpath(backups);
    unreadableName = "b.dat";
    start();
    EXPECT_EQ(tray.messages.size(), 5);
    EXPECT_EQ(manager->runProblems().size(), 2);
    manager->stopWatching();
}

// A manual backup reports its figures against the totals, at most ten times a second.
TEST_F(BackupManagerTest, AManualBackupReportsItsProgressTenTimesASecondAtMost)
{
    for (int i = 0; i < 40; ++i)
        writeFile(save + QStringLiteral("/bulk/f%1.dat").arg(i), "data");
    configure(false, "60");
    slowCopies = true;
    std::vector<backup::CopyProgress> updates;
    QObject::connect(
        manager.get(), &BackupManager::manualProgressChanged, [&] { updates.push_back(*manager->manualProgress()); });
    QElapsedTimer timer;
    timer.start();
    manual();
    const qint64 elapsed = timer.elapsed();
    ASSERT_GE(updates.size(), 2u);
    EXPECT_LE(qint64(updates.size()), elapsed / 100 + 2);
    for (const backup::CopyProgress &p : updates) {
        EXPECT_EQ(p.totalFiles, 42u);
        EXPECT_LE(p.files, p.totalFiles);
    }
    for (std::size_t i = 1; i < updates.size(); ++i)
        EXPECT_GT(updates[i].files, updates[i - 1].files);
    EXPECT_FALSE(manager->manualProgress());
}

// The mirror a run's first refresh replaces holds the saves as the last run left them: it is
// kept like any other, also when the catalog that dates it is gone.
TEST_F(BackupManagerTest, EveryRefreshKeepsTheMirrorItReplacesTheFirstOfARunIncluded)
{
    for (bool catalogLost : { false, true }) {
        SCOPED_TRACE(catalogLost ? "catalog lost" : "mirror recorded");
        QDir(backups).removeRecursively();
        QDir().mkpath(backups);
        writeFile(save + "/a.dat", "alpha");
        now = QDateTime(QDate(2025, 3, 14), QTime(14, 5, 9));
        configure(false, "60");
        start();
        manager->stopWatching();
        runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });

        // Between two runs the saves are damaged (a crash at load, a bad sync).
        writeFile(save + "/a.dat", "damaged");
        if (catalogLost)
            QFile::remove(backups + "/.kestrane-catalog");
        now = now.addDays(3);
        start();
        const QStringList snapshots = entries(backups + "/mirror-history");
        ASSERT_EQ(snapshots.size(), 1);
        if (!catalogLost) {
            EXPECT_EQ(snapshots.first(), "20250314_140509_savefile");
        }
        EXPECT_EQ(readFile(backups + "/mirror-history/" + snapshots.first() + "/a.dat"), "alpha");
        EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "damaged");
        manager->stopWatching();
    }
}

// Where files cannot be linked (exFAT), a snapshot would be a whole copy each time: the
// drive is asked once, and no history is kept there, even when every file changed so that
// no link was ever tried.
TEST_F(BackupManagerTest, ADriveWithoutLinksIsAskedOnceAndKeepsNoHistory)
{
    failLinks = true;
    configure(false, "1");
    start();
    writeFile(save + "/a.dat", "alpha, every byte new");
    writeFile(save + "/career/b.dat", "bravo, every byte new");
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() >= 3; }));
    manager->stopWatching();
    runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });
    EXPECT_TRUE(entries(backups + "/mirror-history").isEmpty());
    EXPECT_EQ(linkAttempts, 1);
    EXPECT_EQ(log.lines().count("Mirror history is off for this run: the backup drive cannot link files"), 1);
    EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "alpha, every byte new");
    EXPECT_TRUE(entries(backups).contains("current-save"));
    EXPECT_FALSE(entries(backups).contains(".kestrane-link-probe"));
}

// A launch copy or first refresh that is refused or fails never ends the run: the tray says
// it once, the run reads as unprotected, and each tick tries again until a copy succeeds.
TEST_F(BackupManagerTest, ARunGoesOnWhenItsFirstCopiesFailAndEachTickTriesAgain)
{
    struct Case {
        const char *name;
        bool onLaunch;
        std::function<void()> block;
        std::function<void()> unblock;
        bool unprotected;
        QString told;
    };
    const Case cases[] = {
        { "the drive is full", true, [&] { fullDrive = true; }, [&] { fullDrive = false; }, true,
            "The game is running, but Kestrane could not back it up: the backup drive " },
        { "the launch copy cannot be made", true, [&] { writeFile(backups + "/first-boot", "in the way"); },
            [&] { QFile::remove(backups + "/first-boot"); }, false, "Kestrane could not take the launch backup: " },
        { "no launch copy, and the mirror cannot be made", false,
            [&] { writeFile(backups + "/current-save", "in the way"); },
            [&] { QFile::remove(backups + "/current-save"); }, true,
            "The game is running, but Kestrane could not back it up: " },
    };
    const auto failedTicks = [&] {
        return std::count_if(log.lines().begin(), log.lines().end(),
            [](const QString &line) { return line.startsWith("Error refreshing backup mirror: "); });
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(backups).removeRecursively();
        QDir().mkpath(backups);
        tray.messages.clear();
        configure(c.onLaunch, "1");
        c.block();
        EXPECT_NO_THROW(start());
        EXPECT_TRUE(manager->isWatching());
        EXPECT_EQ(manager->mirrorPeriod(), minute);
        EXPECT_EQ(manager->isUnprotected(), c.unprotected);
        EXPECT_EQ(manager->totalBackupsSession(), 0);
        ASSERT_EQ(tray.messages.size(), 1);
        EXPECT_TRUE(tray.messages[0].startsWith(c.told)) << tray.messages[0].toStdString();
        if (c.unprotected) {
            EXPECT_TRUE(tray.messages[0].endsWith(". It tries again every minute.")) << tray.messages[0].toStdString();
            EXPECT_EQ(tray.tooltips.last().section('\n', 0, 0), "Kestrane - Unprotected: backup failed at 14:05:09");
            const auto before = failedTicks();
            ASSERT_TRUE(waitUntil([&] { return failedTicks() >= before + 2; }));
            EXPECT_EQ(tray.messages.size(), 1);
            EXPECT_TRUE(manager->isUnprotected());
        }
        c.unblock();
        ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() >= 1; }));
        EXPECT_FALSE(manager->isUnprotected());
        // The ticks stop, and the one under way ends, before the tooltip and the mirror are read.
        manager->stopWatching();
        runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });
        EXPECT_EQ(tray.tooltips.last(), "Kestrane - Last backup: 14:05:09");
        EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "alpha");
    }
}

// A nearly full backup drive (say, after a manual copy): a tick that changed two bytes needs
// room for two bytes, not for the whole saves.
TEST_F(BackupManagerTest, ATickOnANearlyFullDriveMirrorsASmallChange)
{
    SmallTmpfs drive(dir.filePath("small-drive"), 4096);
    if (const auto reason = drive.mount())
        GTEST_SKIP() << reason->toStdString();
    backups = drive.folder() + "/Backups";
    QDir().mkpath(backups);
    writeFile(save + "/big.dat", QByteArray(1500 << 10, 'b'));
    configure(false, "1");
    start();
    ASSERT_TRUE(manager->isWatching());
    EXPECT_FALSE(manager->isUnprotected());
    // Leaves about 300 KB: far less than the saves.
    const auto available = std::filesystem::space(drive.folder().toStdString()).available;
    writeFile(drive.folder() + "/filler", QByteArray(qsizetype(available - (300 << 10)), 'f'));

    writeFile(save + "/a.dat", "alphb");
    ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() >= 1; }));
    manager->stopWatching();
    EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "alphb");
    EXPECT_TRUE(tray.messages.isEmpty()) << tray.messages.join(' ').toStdString();
}

// A restore and a delete from the Backups page are jobs of the manager: the saves a restore
// replaces, and those a killed restore left behind, are named by the manager's clock.
TEST_F(BackupManagerTest, RestoreAndDeleteRunAsJobsNamedByTheManagersClock)
{
    configure(false, "60");
    const QString copy = backups + "/manual-save/20250314_140509_savefile";
    ASSERT_EQ(manual().folder, "20250314_140509_savefile");
    writeFile(save + "/a.dat", "changed");

    now = now.addSecs(3600);
    const RestoreResult result = restore(copy);
    EXPECT_EQ(QDir::fromNativeSeparators(QString::fromStdString(result.safetyCopy)),
        backups + "/before-restore/20250314_150509_savefile");
    EXPECT_EQ(readFile(save + "/a.dat"), "alpha");
    EXPECT_EQ(readFile(backups + "/before-restore/20250314_150509_savefile/a.dat"), "changed");
    EXPECT_FALSE(manager->isRestoreRunning());

    // Killed after its swap, a restore leaves the replaced saves beside the save folder; the
    // next start keeps them as the safety copy.
    writeFile(dir.filePath("Saves/.Profile.kestrane-replaced/a.dat"), "replaced");
    now = now.addSecs(60);
    runTask([&] { return manager->repairAfterInterruption(); });
    EXPECT_EQ(readFile(backups + "/before-restore/20250314_150609_savefile/a.dat"), "replaced");

    runTask([&] { return manager->deleteBackup(copy.toStdString()); });
    EXPECT_FALSE(QFileInfo::exists(copy));
    EXPECT_THAT(
        entries(backups + "/before-restore"), ElementsAre("20250314_150509_savefile", "20250314_150609_savefile"));
}

TEST_F(BackupManagerTest, ARestoreIsRefusedWhileTheGameRuns)
{
    configure(false, "60");
    ASSERT_EQ(manual().outcome, ManualBackupResult::Outcome::Created);
    writeFile(save + "/a.dat", "changed");
    EXPECT_THROW(restore(backups + "/manual-save/20250314_140509_savefile", [] { return true; }), GameRunningError);
    EXPECT_EQ(readFile(save + "/a.dat"), "changed");
    EXPECT_FALSE(QFileInfo::exists(backups + "/before-restore"));
    EXPECT_FALSE(manager->isRestoreRunning());
}

// A restore asked for while a manual copy is being made starts once that copy is finished,
// so the copy holds the saves as they were before the restore.
TEST_F(BackupManagerTest, ARestoreWaitsForTheManualCopyUnderWay)
{
    configure(false, "60");
    ASSERT_EQ(manual().outcome, ManualBackupResult::Outcome::Created);
    writeFile(save + "/a.dat", "before the restore");
    now = now.addSecs(60);
    holdNextCopy = true;
    std::optional<ManualBackupResult> copied;
    auto copying = [](BackupManager *backups, std::optional<ManualBackupResult> *result) -> QCoro::Task<> {
        *result = co_await backups->takeManualBackup();
    }(manager.get(), &copied);
    // The copy first looks for the saved paths on the worker: the event loop must turn meanwhile.
    ASSERT_TRUE(waitUntil([&] { return copyHeld.tryAcquire(); }));

    const QString held = backups + "/manual-save/20250314_140609_savefile";
    std::atomic<bool> asked { false };
    std::atomic<bool> copyWasFinished { false };
    std::optional<RestoreResult> restored;
    auto restoring = [](BackupManager *backups, RestoreJob job, std::optional<RestoreResult> *result)
        -> QCoro::Task<> { *result = co_await backups->restoreBackup(std::move(job)); }(manager.get(),
            { (backups + "/manual-save/20250314_140509_savefile").toStdString(),
                [&] {
                    copyWasFinished = QFileInfo(held).isDir();
                    asked = true;
                    return false;
                },
                {} },
            &restored);
    EXPECT_TRUE(manager->isRestoreRunning());
    copyReleased.release();

    ASSERT_TRUE(waitUntil([&] { return copied.has_value() && restored.has_value(); }));
    EXPECT_TRUE(asked);
    EXPECT_TRUE(copyWasFinished);
    EXPECT_EQ(readFile(held + "/a.dat"), "before the restore");
    EXPECT_EQ(readFile(save + "/a.dat"), "alpha");
}

namespace {

// Whether `file` reads `content`; a file that cannot be read (a refresh swapping it) does not.
bool holds(const QString &file, const QByteArray &content)
{
    QFile f(file);
    return f.open(QIODevice::ReadOnly) && f.readAll() == content;
}

// The snapshots under `history` whose `file` reads `content`.
QStringList snapshotsHolding(const QString &history, const QString &file, const QByteArray &content)
{
    QStringList found;
    for (const QString &name : QDir(history).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        if (holds(history + "/" + name + "/" + file, content))
            found << name;
    return found;
}

} // namespace

// A game that cuts its saves short mid-run (a crash while saving): the state from before
// stays in the history, marked, however many ticks follow, and the player is told once.
TEST_F(BackupManagerTest, SavesTheGameCutShortKeepTheStateFromBeforeAndThePlayerIsToldOnce)
{
    writeFile(save + "/a.dat", QByteArray(20000, 'a'));
    writeFile(save + "/career/b.dat", QByteArray(20000, 'b'));
    configure(false, "1");
    start();
    const auto mirrored = [&](const QByteArray &content) {
        return waitUntil([&] { return holds(backups + "/current-save/a.dat", content); });
    };
    now = now.addSecs(60);
    writeFile(save + "/a.dat", QByteArray(20000, 'A'));
    ASSERT_TRUE(mirrored(QByteArray(20000, 'A')));

    // Every save file cut to 0 bytes; then two more ticks, and more.
    now = now.addSecs(60);
    writeFile(save + "/a.dat", "");
    writeFile(save + "/career/b.dat", "");
    ASSERT_TRUE(mirrored(""));
    for (int tick = 0; tick < 3; ++tick) {
        const qint64 before = manager->totalBackupsSession();
        now = now.addSecs(60);
        ASSERT_TRUE(waitUntil([&] { return manager->totalBackupsSession() >= before + 1; }));
    }
    manager->stopWatching();
    runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });

    const QString history = backups + "/mirror-history";
    const QStringList kept = snapshotsHolding(history, "a.dat", QByteArray(20000, 'A'));
    ASSERT_FALSE(kept.isEmpty()) << entries(history).join(' ').toStdString();
    EXPECT_EQ(readFile(history + "/" + kept.last() + "/career/b.dat"), QByteArray(20000, 'b'));
    EXPECT_TRUE(QFileInfo::exists(history + "/" + kept.last() + ".damaged"));
    const QStringList told = tray.messages.filter("Your saves shrank sharply");
    ASSERT_EQ(told.size(), 1) << tray.messages.join('\n').toStdString();
    EXPECT_EQ(told.first(),
        "Your saves shrank sharply (2 files were cut to 0 bytes). The state from before is kept in History: if the "
        "game lost progress, restore it from the Backups page.");
    EXPECT_TRUE(manager->runProblems().contains(told.first()));
    // A warning, not a failed backup.
    EXPECT_FALSE(manager->lastFailureTime());
}

// The manager's own room-making: on a full drive a refresh removes the oldest history and
// nothing else (never a launch copy, never the newest snapshot), and says so.
TEST_F(BackupManagerTest, ARefreshOnAFullDriveMakesRoomFromTheOldestHistoryOnly)
{
    SmallTmpfs drive(dir.filePath("small-drive"), 4096);
    if (const auto reason = drive.mount())
        GTEST_SKIP() << reason->toStdString();
    backups = drive.folder() + "/Backups";
    QDir().mkpath(backups);
    const auto state = [](char c) { return QByteArray(600 << 10, c); };
    writeFile(save + "/big.dat", state('0'));
    configure(true, "1");
    start();
    ASSERT_TRUE(manager->isWatching());
    const auto mirrored = [&](const QByteArray &content) {
        return waitUntil([&] { return holds(backups + "/current-save/big.dat", content); });
    };
    // States 0 to 3 pass through the mirror, each kept in the history when the next replaces it.
    for (const char c : { '1', '2', '3' }) {
        now = now.addSecs(60);
        writeFile(save + "/big.dat", state(c));
        ASSERT_TRUE(mirrored(state(c)));
    }
    const QString history = backups + "/mirror-history";
    ASSERT_FALSE(snapshotsHolding(history, "big.dat", state('0')).isEmpty());
    // The refresh that mirrored state 3 thins the history after its swap: it ends first.
    runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });

    // Leaves about 300 KB: the next state needs 600 KB.
    const auto available = std::filesystem::space(drive.folder().toStdString()).available;
    writeFile(drive.folder() + "/filler", QByteArray(qsizetype(available - (300 << 10)), 'f'));
    now = now.addSecs(60);
    writeFile(save + "/big.dat", state('4'));
    ASSERT_TRUE(mirrored(state('4')));
    manager->stopWatching();
    runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });

    const QStringList launch = entries(backups + "/first-boot");
    ASSERT_EQ(launch.size(), 1);
    EXPECT_EQ(readFile(backups + "/first-boot/" + launch.first() + "/big.dat"), state('0'));
    EXPECT_TRUE(snapshotsHolding(history, "big.dat", state('0')).isEmpty());
    EXPECT_FALSE(snapshotsHolding(history, "big.dat", state('3')).isEmpty());
    const QStringList told = tray.messages.filter("Kestrane removed");
    ASSERT_EQ(told.size(), 1) << tray.messages.join('\n').toStdString();
    EXPECT_TRUE(
        told.first().startsWith("The backup drive was nearly full: to make room for the latest mirror, Kestrane "
                                "removed the "))
        << told.first().toStdString();
    EXPECT_TRUE(told.first().endsWith(" from History. Free some space on the drive to keep more history."));
}

TEST_F(BackupManagerTest, ACancelledManualBackupKeepsNothingAndTheNextOneRuns)
{
    for (int i = 0; i < 20; ++i)
        writeFile(save + QStringLiteral("/bulk/f%1.dat").arg(i), "data");
    configure(false, "60");
    std::optional<ManualBackupResult> result;
    auto copy = [](BackupManager *m, std::optional<ManualBackupResult> *out) -> QCoro::Task<> {
        *out = co_await m->takeManualBackup();
    };
    holdNextCopy = true;
    copy(manager.get(), &result);
    // The copy is under way, one file in, when the player cancels.
    ASSERT_TRUE(waitUntil([&] { return copyHeld.available() > 0; }));
    copyHeld.acquire();
    manager->cancelManualBackup();
    copyReleased.release();
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->outcome, ManualBackupResult::Outcome::Cancelled);
    EXPECT_FALSE(manager->isManualBackupRunning());
    EXPECT_EQ(manager->totalBackupsSession(), 0);
    EXPECT_TRUE(entries(backups + "/manual-save").isEmpty());

    // Only that copy stopped: the next one is made and counted.
    EXPECT_EQ(manual().outcome, ManualBackupResult::Outcome::Created);
    EXPECT_EQ(manager->totalBackupsSession(), 1);
    EXPECT_EQ(entries(backups + "/manual-save").size(), 1);
}

// Another PC backing up into the same folder: its mirror is kept under its name, and the
// player is told once a run, however often the two take turns.
TEST_F(BackupManagerTest, AnotherPCsMirrorIsKeptUnderItsNameAndThePlayerIsToldOnce)
{
    const backup::MirrorOwner bob { "PC-B", "bob", "D:\\Saves" };
    writeFile(backups + "/current-save/a.dat", "bob's saves");
    backup::writeOwnerRecord(
        fileops::fromUtf8((backups + "/current-save").toStdString()), bob, backup::nativeFileSystem());
    const auto history = [&] {
        QStringList owned = entries(backups + "/mirror-history");
        owned.removeIf([](const QString &name) { return !name.endsWith(" (bob on PC-B)"); });
        return owned;
    };
    // The other PC takes its turn, between two refreshes of this one.
    const auto otherPCRefreshes = [&] {
        runTask([&]() -> QCoro::Task<> {
            co_await manager->runExclusive([&] {
                backup::writeOwnerRecord(
                    fileops::fromUtf8((backups + "/current-save").toStdString()), bob, backup::nativeFileSystem());
            });
        });
    };

    configure(false, "1");
    start();
    // Named when that mirror was made, there being no catalog to say.
    ASSERT_EQ(history().size(), 1);
    const QString kept = history().first();
    EXPECT_EQ(readFile(backups + "/mirror-history/" + kept + "/a.dat"), "bob's saves");
    EXPECT_EQ(readFile(backups + "/current-save/a.dat"), "alpha");
    ASSERT_EQ(tray.messages.size(), 1);
    EXPECT_EQ(tray.messages.first(),
        "The latest mirror held the saves of bob on PC-B, not yours: another PC or account backs up into this backup "
        "folder. Kestrane kept them in History as \""
            + kept
            + "\" and mirrors your saves from now on. Give each PC and account its own backup folder in Settings, or "
              "they keep replacing each other's latest mirror.");
    // A warning: this run's saves are backed up all the same.
    EXPECT_FALSE(manager->lastFailureTime());

    otherPCRefreshes();
    ASSERT_TRUE(waitUntil([&] { return history().size() == 2; }));
    otherPCRefreshes();
    ASSERT_TRUE(waitUntil([&] { return history().size() == 3 && manager->totalBackupsSession() >= 2; }));
    manager->stopWatching();
    runTask([&]() -> QCoro::Task<> { co_await manager->runExclusive([] {}); });
    EXPECT_EQ(tray.messages.size(), 1);
    // What the dashboard shows after the run.
    EXPECT_EQ(manager->runProblems(), tray.messages);

    // The next run is told again, once.
    otherPCRefreshes();
    start();
    manager->stopWatching();
    EXPECT_EQ(tray.messages.size(), 2);
    EXPECT_EQ(manager->runProblems().size(), 1);
}

// What the Backups page writes into the backup folder (the records a listing gathered, the
// checksums the player asks to record) is written on the backup queue under the folder's
// lock, as every copy is.
TEST_F(BackupManagerTest, TheBackupsPageWritesIntoTheBackupFolderOnlyUnderItsLock)
{
    configure(false);
    ASSERT_EQ(manual().outcome, ManualBackupResult::Outcome::Created);
    const QString copy = backups + "/manual-save/20250314_140509_savefile";
    // Lost since: the listing walks the copy again, and the player records its checksums.
    ASSERT_TRUE(QFile::remove(backups + "/.kestrane-catalog"));
    ASSERT_TRUE(QFile::remove(copy + ".xxh128"));
    writtenLocked.clear();

    const BackupLibrary library(manager.get());
    auto records = std::make_shared<backup::RecordBatch>(backups.toStdString());
    manifest::BackupCheck check;
    runTask([&]() -> QCoro::Task<> {
        const BackupSize size = co_await library.measure(copy.toStdString(), records);
        EXPECT_EQ(size.fileCount, 2u);
        co_await library.saveRecords(records);
        check = co_await library.recordChecksums(copy.toStdString(), std::make_shared<std::atomic<bool>>(false));
    });
    EXPECT_EQ(check.state, manifest::BackupCheck::State::Intact);
    EXPECT_TRUE(QFile::exists(copy + ".xxh128"));
    EXPECT_THAT(
        writtenLocked, ElementsAre(".kestrane-catalog.incomplete", "20250314_140509_savefile.xxh128.incomplete"));
    EXPECT_THAT(writtenUnlocked, IsEmpty());
}

// Ten runs of unchanged saves (the launch copy, then the run's first mirror refresh), each
// launch copy read back as the idle self-check does, either before the first refresh (when it
// gets its turn between the two) or only after the run. The launch copies take less than twice
// the saves on the drive (a file with several names counted once); the mirror and its history
// share the files too, so that the whole backup folder does as well when the first mirror could
// share with the launch copy before it, and holds at most one more copy of the saves when it
// could not. Every copy is a plain folder whose list xxh128sum verifies.
TEST_F(BackupManagerTest, TenRunsOfUnchangedSavesTakeLessThanTwiceTheirSize)
{
    std::uint64_t savesBytes = 0;
    for (int file = 0; file < 20; ++file) {
        const QByteArray content(file < 5 ? (1 << 20) : 1000 + file, char('a' + file));
        writeFile(save + QStringLiteral("/garage/car%1.dat").arg(file), content);
        savesBytes += content.size();
    }
    savesBytes += 5 + 5; // a.dat, career/b.dat
    const auto readBack = [&](const QString &copy) {
        const auto path = fileops::fromUtf8(copy.toStdString());
        const manifest::BackupCheck check = manifest::checkBackup(path);
        EXPECT_EQ(check.state, manifest::BackupCheck::State::Intact) << copy.toStdString();
        backup::recordVerify(backup::lockBackupFolder(backup::BackupFolder(backups.toStdString())), path,
            { std::time_t(now.toSecsSinceEpoch()), check.state == manifest::BackupCheck::State::Intact });
    };
    // The bytes of the regular files under `folder`, each stored file once; `copiesOnly` leaves
    // out what lies beside the copies (lists, records, the catalog).
    const auto onDrive = [](const QString &folder, bool copiesOnly) {
        std::set<std::pair<std::uint64_t, std::uint64_t>> counted;
        std::uint64_t bytes = 0;
        const std::filesystem::path top = fileops::fromUtf8(folder.toStdString());
        for (const auto &entry : std::filesystem::recursive_directory_iterator(top)) {
            const auto id = fileops::folderId(entry.path());
            const std::filesystem::path relative = entry.path().lexically_relative(top);
            const auto depth = std::distance(relative.begin(), relative.end());
            const bool inCopy = depth >= (*relative.begin() == "current-save" ? 2 : 3);
            if (entry.is_regular_file() && id && (inCopy || !copiesOnly)
                && counted.insert({ id->device, id->index }).second)
                bytes += entry.file_size();
        }
        return bytes;
    };
    const bool haveXxhsum = std::system("command -v xxh128sum >/dev/null") == 0;
    // Read back by the test before each run's first refresh, or by Kestrane alone.
    for (const bool beforeTheFirstRefresh : { true, false }) {
        SCOPED_TRACE(beforeTheFirstRefresh ? "read back before the first refresh" : "read back by Kestrane");
        selfCheck = !beforeTheFirstRefresh;
        QDir(backups).removeRecursively();
        QDir().mkpath(backups);
        now = QDateTime(QDate(2025, 3, 14), QTime(14, 5, 9));
        configure(true, "60");
        if (beforeTheFirstRefresh)
            QObject::connect(manager.get(), &BackupManager::copyCounted, [&](const QString &folder) {
                if (folder.contains(QStringLiteral("first-boot")))
                    readBack(folder);
            });
        for (int launch = 0; launch < 10; ++launch) {
            start();
            manager->stopWatching();
            runTask([&] { return manager->runExclusive([] {}); });
            now = now.addSecs(3 * 3600);
        }
        const QStringList copies = entries(backups + "/first-boot");
        ASSERT_EQ(copies.size(), 10);
        EXPECT_FALSE(entries(backups + "/mirror-history").isEmpty());
        EXPECT_LT(onDrive(backups + "/first-boot", false), 2 * savesBytes);
        // Either way the whole folder: when nothing was read back yet, the first refresh reads
        // the launch copy it follows itself, rather than write a second whole copy beside it.
        EXPECT_LT(onDrive(backups, false), 2 * savesBytes);
        EXPECT_LT(onDrive(backups, true), savesBytes + savesBytes / 10);

        if (!haveXxhsum)
            continue;
        int lists = 0;
        for (const QString &kind :
            { QStringLiteral(""), QStringLiteral("/first-boot"), QStringLiteral("/mirror-history") })
            for (const QString &name : entries(backups + kind)) {
                const std::string folder = (backups + kind + "/" + name).toStdString();
                if (!QFileInfo(backups + kind + "/" + name).isDir()
                    || !QFile::exists(QString::fromStdString(folder + ".xxh128")))
                    continue;
                ++lists;
                EXPECT_EQ(
                    std::system(("cd '" + folder + "' && xxh128sum -c --quiet '" + folder + ".xxh128'").c_str()), 0)
                    << folder;
            }
        EXPECT_GE(lists, 12); // ten launch copies, the mirror, one snapshot at least
    }
    if (!haveXxhsum)
        GTEST_SKIP() << "xxh128sum is not installed (Debian package xxhash): the lists were not checked with it";
}
