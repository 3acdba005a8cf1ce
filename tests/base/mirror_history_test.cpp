// The mirror a refresh replaces is kept as a snapshot that costs what changed, and the
// history is thinned out by age and by a cap.

#include "backup_test_support.h"

#include "base/backup_delete.h"
#include "base/backup_store.h"
#include "base/path_rules.h"
#include "base/restore.h"
#include "base/timestamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>

using namespace kestrane;
using namespace kestrane::test;
using ::testing::ElementsAre;

namespace {

class MirrorHistoryTest : public ::testing::Test {
protected:
    TempFolder root;
    std::string save = root / "Saves";
    std::string backups = root / "Backups";
    std::string mirror = paths::join(backups, "current-save");
    std::string history = paths::join(backups, "mirror-history");
    LogLines log;

    // A snapshot named `named`, which the history kept at `kept` (both "YYYYMMDD_HHMMSS").
    fs::path keepSnapshot(const std::string &named, const std::string &kept, const std::string &content = "a")
    {
        const fs::path snapshot = u8(history) / (named + "_savefile");
        writeFile(snapshot / "a.dat", content);
        writeFile(u8(history) / (named + "_savefile.kept"),
            "kestrane-history-kept 1\n" + std::to_string(timeOf(kept)) + "\n");
        return snapshot;
    }
    // When the history says it kept `snapshot`.
    static std::time_t keptTime(const fs::path &snapshot)
    {
        std::ifstream in(text(snapshot) + ".kept");
        std::string line;
        std::getline(in, line);
        std::getline(in, line);
        return std::stoll(line);
    }
    // The snapshots left, by the times in their names.
    std::vector<std::string> left() const
    {
        std::vector<std::string> names;
        for (const std::string &name : folderNames(u8(history)))
            names.push_back(name.substr(0, name.size() - std::string("_savefile").size()));
        return names;
    }
    // Thinning by the age rule alone, at an interval under which the gaps in these tables
    // count whole.
    std::vector<std::string> thinByAge(const std::string &now)
    {
        return backup::pruneHistory(lockedFolder(backups), now, { noCap, 0, {}, 3600 });
    }
    static constexpr std::uint64_t noCap = std::numeric_limits<std::uint64_t>::max();

    static std::time_t timeOf(const std::string &stamp)
    {
        std::tm local {};
        std::sscanf(stamp.c_str(), "%4d%2d%2d_%2d%2d%2d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
            &local.tm_min, &local.tm_sec);
        local.tm_year -= 1900;
        local.tm_mon -= 1;
        local.tm_isdst = -1;
        return std::mktime(&local);
    }
    static fs::file_time_type fileTime(const std::string &stamp)
    {
        return fs::file_time_type::clock::now() + std::chrono::seconds(timeOf(stamp) - std::time(nullptr));
    }
};

} // namespace

TEST_F(MirrorHistoryTest, ARefreshKeepsTheMirrorItReplacesAtTheCostOfWhatChanged)
{
    writeFile(u8(save) / "career.dat", "lap times");
    writeFile(u8(save) / "garage.dat", "cars, before");
    backup::syncCurrentSave(save, mirror);
    const Tree before = readTree(u8(mirror));

    writeFile(u8(save) / "garage.dat", "cars, corrupted by the game");
    backup::CopyOptions options;
    options.linkUnchanged = true;
    options.historyName = "20250101_100000_savefile";
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);

    const fs::path snapshot = u8(history) / "20250101_100000_savefile";
    EXPECT_EQ(report.snapshot, text(snapshot));
    EXPECT_EQ(readTree(snapshot), before);
    EXPECT_EQ(readTree(u8(mirror)), readTree(u8(save)));
    // The unchanged file is one file on disk; the changed one exists twice.
    EXPECT_EQ(fileops::folderId(snapshot / "career.dat"), fileops::folderId(u8(mirror) / "career.dat"));
    EXPECT_NE(fileops::folderId(snapshot / "garage.dat"), fileops::folderId(u8(mirror) / "garage.dat"));

    // And the snapshot restores like any backup.
    restoreBackup({ text(snapshot), save, backups, "20250101_100500" });
    EXPECT_EQ(readTree(u8(save)), before);
}

// The day between two runs counts as two intervals only: the day-old snapshot ages from
// the ticks that follow, not at once.
TEST_F(MirrorHistoryTest, PruningKeepsTwoHoursWholeThenOnePerHourForADay)
{
    writeFile(u8(mirror) / "a.dat", "a");
    const std::vector<std::string> all = { "20250101_110000", "20250102_081000", "20250102_092000", "20250102_095000",
        "20250102_100500", "20250102_113000" };
    for (const std::string &stamp : all)
        keepSnapshot(stamp, stamp);
    const auto removed = thinByAge("20250102_120000");
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_THAT(left(),
        ElementsAre("20250101_110000", "20250102_081000", "20250102_095000", "20250102_100500", "20250102_113000"));
}

TEST_F(MirrorHistoryTest, PruningHonoursTheCapOldestFirstAndCountsOnlyWhatTheMirrorDoesNotShare)
{
    writeFile(u8(save) / "shared.dat", std::string(5000, 's'));
    writeFile(u8(save) / "changing.dat", "v0");
    backup::syncCurrentSave(save, mirror);
    backup::CopyOptions options;
    options.linkUnchanged = true;
    for (int i = 1; i <= 3; ++i) {
        writeFile(u8(save) / "changing.dat", std::string(1000, char('0' + i)));
        options.historyName = "20250102_11" + std::to_string(i) + "000_savefile";
        backup::syncCurrentSave(save, mirror, options);
    }
    ASSERT_EQ(folderNames(u8(history)).size(), 3u);
    // The shared 5,000 bytes never count; each snapshot holds 2 or 1,000 bytes of its own.
    const std::string newest = text(u8(history) / "20250102_113000_savefile");
    EXPECT_TRUE(backup::pruneHistory(lockedFolder(backups), "20250102_120000", { 2001, 0, newest, 3600 }).size() == 1);
    EXPECT_THAT(folderNames(u8(history)), ElementsAre("20250102_112000_savefile", "20250102_113000_savefile"));
    // No room left for the next copy: everything in the history goes but the newest, which
    // undoes what the last refresh caught.
    backup::pruneHistory(
        lockedFolder(backups), "20250102_120000", { noCap, std::numeric_limits<std::uint64_t>::max(), newest, 3600 });
    EXPECT_THAT(folderNames(u8(history)), ElementsAre("20250102_113000_savefile"));
    EXPECT_EQ(readTree(u8(mirror)), readTree(u8(save)));
}

// The window is two hours, not one: snapshots that share a clock hour aged 1 to 2 hours all
// stay, and two of an hour just past the window are thinned to one.
TEST_F(MirrorHistoryTest, PruningKeepsEverySnapshotOfTheLastTwoHours)
{
    writeFile(u8(mirror) / "a.dat", "a");
    for (const char *stamp : { "20250102_093000", "20250102_095900", "20250102_100100", "20250102_104000",
             "20250102_105900", "20250102_115000" })
        keepSnapshot(stamp, stamp);
    thinByAge("20250102_120000");
    EXPECT_THAT(folderNames(u8(history)),
        ElementsAre("20250102_095900_savefile", "20250102_100100_savefile", "20250102_104000_savefile",
            "20250102_105900_savefile", "20250102_115000_savefile"));
}

// The clock set back, or a mirror made long ago: a snapshot counts from when the history kept
// it, a time in the future counts as now, the cap removes what was kept first but no more
// than the refresh added, a snapshot kept before damaged saves never goes, and the newest
// snapshot always stays.
TEST_F(MirrorHistoryTest, HistoryFollowsWhenSnapshotsWereKeptNotTheClockThatNamedThem)
{
    struct Kept {
        std::string named;
        std::string kept;
        std::size_t bytes = 1; // of its own
    };
    struct Case {
        const char *name;
        std::vector<Kept> snapshots; // oldest first; the last one is what the refresh kept
        std::uint64_t capBytes;
        std::uint64_t keepFree;
        std::vector<std::string> left;
        int beforeDamage = -1; // the one kept because the saves were damaged after it
    };
    const std::string now = "20250102_120000";
    const std::uint64_t noRoom = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        { "named before the clock went back: the cap takes them first",
            { { "20250601_100000", "20250102_100000", 1 }, { "20250601_101000", "20250102_101000", 2 },
                { "20250102_113000", "20250102_113000", 3 }, { "20250102_114000", "20250102_114000", 4 } },
            7, 0, { "20250102_113000", "20250102_114000" } },
        { "named in the future: counted as now, never aged out",
            { { "20250601_100000", "20250601_100000" }, { "20250102_113000", "20250102_113000" } }, noCap, 0,
            { "20250102_113000", "20250601_100000" } },
        { "the last run's mirror, days old, kept at this run's start",
            { { "20241228_180000", "20250102_110000" }, { "20250102_114000", "20250102_114000" } }, noCap, 0,
            { "20241228_180000", "20250102_114000" } },
        { "no room at all: the newest stays",
            { { "20250102_113000", "20250102_113000" }, { "20250102_114000", "20250102_114000" } }, noCap, noRoom,
            { "20250102_114000" } },
        { "the newest stays even when it is days old", { { "20241228_180000", "20241228_180000" } }, noCap, 0,
            { "20241228_180000" } },
        { "the cap takes no more than the refresh added",
            { { "20250102_110000", "20250102_110000", 3 }, { "20250102_111000", "20250102_111000", 3 },
                { "20250102_112000", "20250102_112000", 3 }, { "20250102_113000", "20250102_113000", 1 } },
            0, noRoom, { "20250102_111000", "20250102_112000", "20250102_113000" } },
        { "kept before damaged saves: the cap and the free room pass it by",
            { { "20250102_080000", "20250102_080000", 3 }, { "20250102_090000", "20250102_090000", 3 },
                { "20250102_113000", "20250102_113000", 3 }, { "20250102_114000", "20250102_114000", 5 } },
            0, noRoom, { "20250102_080000", "20250102_114000" }, 0 },
        { "kept before damaged saves: the age rule passes it by",
            { { "20250101_080000", "20250101_080000" }, { "20250101_080500", "20250101_080500" },
                { "20250102_113000", "20250102_113000" }, { "20250102_114000", "20250102_114000" } },
            noCap, 0, { "20250101_080000", "20250101_080500", "20250102_113000", "20250102_114000" }, 0 },
    };
    writeFile(u8(mirror) / "a.dat", "mirror");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(u8(history));
        int content = 0;
        fs::path newest;
        for (const Kept &snapshot : c.snapshots)
            newest = keepSnapshot(snapshot.named, snapshot.kept, std::string(snapshot.bytes, char('0' + content++)));
        if (c.beforeDamage >= 0)
            backup::keepAsBeforeDamage(lockedFolder(backups),
                text(u8(history) / (c.snapshots[std::size_t(c.beforeDamage)].named + "_savefile")),
                "1 file was cut to 0 bytes");
        backup::pruneHistory(lockedFolder(backups), now, { c.capBytes, c.keepFree, text(newest), 3600 });
        EXPECT_EQ(left(), c.left);
    }
}

// A mirror kept now is the newest in the history, whatever its name says.
TEST_F(MirrorHistoryTest, AKeptMirrorIsRecordedAfterEveryOtherSnapshot)
{
    writeFile(u8(save) / "a.dat", "one");
    backup::syncCurrentSave(save, mirror);
    // A snapshot from before the clock was set back: named and kept in the future.
    const std::string future = localTimestamp(std::time(nullptr) + 90 * 24 * 3600);
    keepSnapshot(future, future);
    writeFile(u8(save) / "a.dat", "two");
    backup::CopyOptions options;
    options.linkUnchanged = true;
    options.historyName = "20250102_110000_savefile";
    backup::syncCurrentSave(save, mirror, options);
    const fs::path kept = u8(history) / "20250102_110000_savefile";
    EXPECT_GT(keptTime(kept), keptTime(u8(history) / (future + "_savefile")));
    // So the cap removes the one named in the future first.
    backup::pruneHistory(lockedFolder(backups), "20250102_120000", { 0, 0, text(kept), 3600 });
    EXPECT_THAT(folderNames(u8(history)), ElementsAre("20250102_110000_savefile"));

    // A name already taken gives way to the next free second instead of losing the mirror.
    writeFile(u8(save) / "a.dat", "three");
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
    EXPECT_EQ(report.snapshot, text(u8(history) / "20250102_110001_savefile"));
    EXPECT_EQ(readFile(u8(history) / "20250102_110001_savefile" / "a.dat"), "two");
}

// The order of the history is what it recorded when it kept each snapshot: a player looking
// around in an old snapshot (or a thumbnail cache written there) changes nothing, and a
// snapshot of an older Kestrane, without a record, is ordered once by its folder's time.
TEST_F(MirrorHistoryTest, TheOrderIsRecordedWhenASnapshotIsKeptAndNeverChanges)
{
    struct Case {
        const char *name;
        bool recorded; // the snapshots have records of when they were kept
        std::function<void(const fs::path &oldest)> touch;
    };
    const Case cases[] = {
        { "a file made and removed inside the oldest", true,
            [](const fs::path &oldest) {
                writeFile(oldest / "Thumbs.db", "x");
                fs::remove(oldest / "Thumbs.db");
            } },
        { "the oldest's folder time set to now", true,
            [](const fs::path &oldest) { fileops::setWriteTime(oldest, fs::file_time_type::clock::now()); } },
        { "snapshots of an older Kestrane, then a file made inside the oldest", false,
            [](const fs::path &oldest) { writeFile(oldest / "Thumbs.db", "x"); } },
    };
    writeFile(u8(mirror) / "a.dat", "mirror");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(u8(history));
        const fs::path oldest = keepSnapshot("20250102_110000", "20250102_110000", "old");
        const fs::path newer = keepSnapshot("20250102_111000", "20250102_111000", "newer");
        const fs::path newest = keepSnapshot("20250102_112000", "20250102_112000", "n");
        if (!c.recorded) {
            for (const fs::path &snapshot : { oldest, newer, newest }) {
                fs::remove(text(snapshot) + ".kept");
                fileops::setWriteTime(snapshot, fileTime(text(snapshot.filename()).substr(0, 15)));
            }
            thinByAge("20250102_120000"); // records them, by their folders' times
        }
        c.touch(oldest);
        backup::pruneHistory(lockedFolder(backups), "20250102_120000", { 0, 0, text(newest), 3600 });
        EXPECT_EQ(left(), (std::vector<std::string> { "20250102_111000", "20250102_112000" }));
    }
}

TEST(MirrorHistoryAge, TheAgeRuleAsAFunctionOfTimesAndNow)
{
    // Snapshots every `minutes`, `count` of them, the newest `newestAgo` minutes ago, oldest first.
    const auto every = [](int minutes, int count, int newestAgo) {
        std::vector<int> ago;
        for (int i = count - 1; i >= 0; --i)
            ago.push_back(newestAgo + i * minutes);
        return ago;
    };
    const auto join = [](std::vector<int> a, const std::vector<int> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char *name;
        std::vector<int> minutesAgo; // oldest first
        int interval; // minutes between refreshes
        std::vector<std::size_t> removed;
    };
    const Case cases[] = {
        { "all within two hours stay", { 119, 60, 1 }, 60, {} },
        { "past two hours, the newest of each clock hour stays", { 200, 190, 125, 10 }, 60, { 0 } },
        { "past a day, all go but the newest", { 2000, 1500, 30 }, 24 * 60, { 0, 1 } },
        { "the newest stays however old", { 3000 }, 5, {} },
        { "a time after now counts as now", { -600, 5 }, 120, {} },
        { "nothing to thin", {}, 5, {} },
        // Players move the date for timed events: the one tick that jumped must not empty it.
        { "a clock two days ahead thins nothing", join(every(4, 28, 2 * 24 * 60), { 0 }), 5, {} },
        { "the days between two runs count as two intervals", { 2995, 2985, 2975, 100, 0 }, 60, { 0, 1 } },
        { "the newest two hours' worth at the interval stay, however late their ticks came", { 140, 135, 130, 70 }, 40,
            { 0 } },
        { "after the jump, time that really passes thins again",
            join(join(every(4, 28, 2 * 24 * 60 + 36 * 5), { 36 * 5 }), every(5, 36, 0)), 5,
            // By the hours of the history's own clock: 28 before the jump, the jump, 36 after.
            { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, /* 14 */ 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26,
                /* 27 */ 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38 } },
    };
    // Whole hours, so that the clock-hour buckets do not depend on when the test runs.
    const std::time_t now = 1'735'819'200; // an hour boundary
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::time_t> counted;
        for (const int minutes : c.minutesAgo)
            counted.push_back(now - minutes * 60);
        EXPECT_EQ(backup::historyToRemove(counted, now, c.interval * 60), c.removed);
    }
}

namespace {

// The bytes the history alone holds, the long way: every file of every snapshot, by identity,
// that the mirror does not hold.
std::uint64_t historyOnlyByWalking(const fs::path &history, const fs::path &mirror)
{
    std::set<std::pair<std::uint64_t, std::uint64_t>> inMirror;
    for (auto it = fs::recursive_directory_iterator(mirror); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file())
            inMirror.insert({ fileops::folderId(it->path())->device, fileops::folderId(it->path())->index });
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> inHistory;
    for (auto it = fs::recursive_directory_iterator(history); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = text(it->path().lexically_relative(history).generic_u8string());
        if (it->is_regular_file() && name.find('/') != std::string::npos) {
            const auto id = *fileops::folderId(it->path());
            if (!inMirror.contains({ id.device, id.index }))
                inHistory[{ id.device, id.index }] = fs::file_size(it->path());
        }
    }
    std::uint64_t bytes = 0;
    for (const auto &[id, size] : inHistory)
        bytes += size;
    return bytes;
}

// What the records beside the snapshots say the history alone holds.
std::uint64_t historyOnlyByRecords(const fs::path &history)
{
    std::uint64_t bytes = 0;
    for (const auto &entry : fs::directory_iterator(history)) {
        if (entry.path().extension() != ".own")
            continue;
        std::ifstream in(entry.path());
        std::string line;
        std::getline(in, line);
        std::getline(in, line);
        while (std::getline(in, line))
            bytes += std::stoull(line.substr(0, line.find('\t')));
    }
    return bytes;
}

} // namespace

// Thinning reads what each snapshot alone holds from a record made with it, instead of walking
// the whole history on every tick; the records must always add up to what walking finds.
TEST_F(MirrorHistoryTest, TheRecordsOfTheHistoryAddUpToWhatOnlyItHolds)
{
    writeFile(u8(save) / "shared.dat", std::string(5000, 's'));
    writeFile(u8(save) / "career.dat", "c0");
    writeFile(u8(save) / "garage" / "car.dat", "car");
    writeFile(u8(save) / "temp.dat", "temporary");
    backup::syncCurrentSave(save, mirror);

    // Each step changes the saves, and the refresh keeps the old mirror under `stamp`.
    struct Step {
        const char *stamp;
        bool linked;
        std::function<void()> change;
    };
    const Step steps[] = {
        { "20250102_085000", true, [&] { writeFile(u8(save) / "career.dat", "c1"); } },
        { "20250102_091000", true, [&] { writeFile(u8(save) / "career.dat", "c2, longer"); } },
        { "20250102_092000", true, [&] { fs::remove(u8(save) / "temp.dat"); } },
        // A run's first refresh links nothing.
        { "20250102_093000", false, [&] { writeFile(u8(save) / "garage" / "car.dat", "a new car"); } },
        { "20250102_110000", true, [&] { writeFile(u8(save) / "new.dat", "added"); } },
        { "20250102_113000", true, [&] { writeFile(u8(save) / "career.dat", "c3"); } },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.stamp);
        step.change();
        backup::CopyOptions options;
        options.linkUnchanged = step.linked;
        options.historyName = std::string(step.stamp) + "_savefile";
        options.keptAt = timeOf(step.stamp);
        const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
        ASSERT_FALSE(report.snapshot.empty());
        EXPECT_EQ(historyOnlyByRecords(u8(history)), historyOnlyByWalking(u8(history), u8(mirror)));
    }

    // The age rule thins the 9 o'clock hour to its newest: what the two it removes held and
    // the 8 o'clock one shares (the deleted temp.dat) passes on to that one; then a snapshot
    // deleted by hand, and a record that is garbage.
    thinByAge("20250102_120000");
    EXPECT_THAT(folderNames(u8(history)),
        ElementsAre("20250102_085000_savefile", "20250102_093000_savefile", "20250102_110000_savefile",
            "20250102_113000_savefile"));
    EXPECT_EQ(historyOnlyByRecords(u8(history)), historyOnlyByWalking(u8(history), u8(mirror)));

    deleteUnderLock(text(u8(history) / "20250102_110000_savefile"));
    writeFile(u8(history) / "20250102_113000_savefile.own", "kestrane-history-own 1\nagainst ../../x\n1\t/etc\n");
    thinByAge("20250102_120000");
    EXPECT_EQ(historyOnlyByRecords(u8(history)), historyOnlyByWalking(u8(history), u8(mirror)));
    EXPECT_THAT(folderNames(u8(history)),
        ElementsAre("20250102_085000_savefile", "20250102_093000_savefile", "20250102_113000_savefile"));

    // The cap then counts from the records: the oldest goes, and only it, once they exceed it.
    const std::uint64_t total = historyOnlyByRecords(u8(history));
    backup::pruneHistory(lockedFolder(backups), "20250102_120000",
        { total - 1, 0, text(u8(history) / "20250102_113000_savefile"), 3600 });
    EXPECT_THAT(folderNames(u8(history)), ElementsAre("20250102_093000_savefile", "20250102_113000_savefile"));
    EXPECT_EQ(historyOnlyByRecords(u8(history)), historyOnlyByWalking(u8(history), u8(mirror)));
}

// A record beside a snapshot is input: one that claims bytes its files do not hold would make
// the cap remove what should stay, one that claims nothing takes the snapshot out of the cap.
// Either is measured again from the disk.
TEST_F(MirrorHistoryTest, ARecordIsBelievedOnlyForWhatTheDiskHolds)
{
    struct Case {
        const char *name;
        std::string record; // of the middle snapshot, after the header and its neighbour
        std::uint64_t capBelowTotal; // the cap, this far below what the history really holds
        std::vector<std::string> left;
    };
    const std::vector<std::string> all = { "20250102_110000", "20250102_111000", "20250102_112000" };
    const Case cases[] = {
        { "more bytes than its file holds", "999999999\tchanging.dat\n", 0, all },
        { "a file it does not hold", "5000\tghost.dat\n1000\tchanging.dat\n", 0, all },
        { "the same file twice", "1000\tchanging.dat\n1000\tchanging.dat\n", 0, all },
        { "nothing at all", "", 1, { "20250102_111000", "20250102_112000" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(u8(backups));
        writeFile(u8(save) / "changing.dat", std::string(1000, '0'));
        backup::syncCurrentSave(save, mirror);
        backup::CopyOptions options;
        options.linkUnchanged = true;
        for (std::size_t i = 0; i < all.size(); ++i) {
            writeFile(u8(save) / "changing.dat", std::string(1000, char('1' + i)));
            options.historyName = all[i] + "_savefile";
            options.keptAt = timeOf(all[i]);
            backup::syncCurrentSave(save, mirror, options);
        }
        const std::uint64_t total = historyOnlyByWalking(u8(history), u8(mirror));
        ASSERT_EQ(total, 3000u);
        writeFile(u8(history) / (all[1] + "_savefile.own"),
            "kestrane-history-own 1\nagainst " + all[2] + "_savefile\n" + c.record);
        backup::pruneHistory(lockedFolder(backups), "20250102_113000",
            { total - c.capBelowTotal, 0, text(u8(history) / (all[2] + "_savefile")), 3600 });
        EXPECT_EQ(left(), c.left);
        EXPECT_EQ(historyOnlyByRecords(u8(history)), historyOnlyByWalking(u8(history), u8(mirror)));
    }
}

// Room for a copy is worked out before anything goes: enough from the oldest snapshots that
// may go, or nothing at all. Shared files free nothing until the last snapshot holding them goes.
TEST_F(MirrorHistoryTest, RoomIsMadeFromTheOldestOrNotAtAll)
{
    struct Case {
        const char *name;
        std::uint64_t needed;
        int beforeDamage; // the snapshot marked, or -1
        std::vector<std::string> left;
    };
    // Four snapshots of 1,000 bytes each of their own; the two oldest also share one of 5,000.
    const std::vector<std::string> all = { "20250102_110000", "20250102_111000", "20250102_112000", "20250102_113000" };
    const Case cases[] = {
        { "less than the oldest holds: the oldest goes", 500, -1, { all[1], all[2], all[3] } },
        { "the shared file frees once both that hold it go", 6500, -1, { all[2], all[3] } },
        { "more than all but the newest hold: nothing goes", 9000, -1, all },
        { "a damage-kept oldest stays: the next ones go", 1500, 0, { all[0], all[3] } },
        { "nothing needed, nothing goes", 0, -1, all },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(u8(backups));
        fs::remove_all(u8(save));
        writeFile(u8(save) / "changing.dat", std::string(1000, '0'));
        writeFile(u8(save) / "replay.dat", std::string(5000, 'r'));
        backup::syncCurrentSave(save, mirror);
        backup::CopyOptions options;
        options.linkUnchanged = true;
        for (std::size_t i = 0; i < all.size(); ++i) {
            writeFile(u8(save) / "changing.dat", std::string(1000, char('1' + i)));
            if (i == 1)
                fs::remove(u8(save) / "replay.dat"); // the two oldest snapshots hold it
            options.historyName = all[i] + "_savefile";
            options.keptAt = timeOf(all[i]);
            backup::syncCurrentSave(save, mirror, options);
        }
        if (c.beforeDamage >= 0)
            backup::keepAsBeforeDamage(
                lockedFolder(backups), text(u8(history) / (all[std::size_t(c.beforeDamage)] + "_savefile")), "a test");
        const std::vector<std::string> removed = backup::makeRoomInHistory(lockedFolder(backups), c.needed);
        EXPECT_EQ(left(), c.left);
        EXPECT_EQ(removed.size(), all.size() - c.left.size());
        EXPECT_EQ(historyOnlyByRecords(u8(history)), historyOnlyByWalking(u8(history), u8(mirror)));
    }
}

// Saves a game cut short: the history's limits come from the largest the saves have been on
// the last days they were refreshed, and a sharp shrink marks the snapshot from before it.
TEST_F(MirrorHistoryTest, TheLargestSavesOfTheLastDaysMeasureTheHistory)
{
    fs::create_directories(u8(history));
    struct Step {
        const char *now;
        std::uint64_t bytes;
        std::uint64_t largest;
    };
    std::vector<Step> steps = {
        { "20250102_100000", 30'000'000, 30'000'000 },
        { "20250102_100500", 0, 30'000'000 }, // cut to nothing
        { "20250102_101000", 1'000, 30'000'000 },
        { "20270102_101500", 1'000, 30'000'000 }, // the clock two years ahead
        { "20250102_102000", 1'000, 30'000'000 }, // and back
        { "not a time", 2'000, 30'000'000 },
    };
    // Days of small saves, and the large ones leave the window on the 30th day of refreshes
    // after theirs (the day the clock was ahead is one of them).
    for (int day = 1; day <= 30; ++day)
        steps.push_back({ nullptr, 1'000, day < 29 ? 30'000'000u : 1'000u });
    int day = 0;
    for (const Step &step : steps) {
        const std::string now = step.now ? step.now : localTimestamp(timeOf("20270103_100000") + ++day * 86400);
        SCOPED_TRACE(now);
        EXPECT_EQ(backup::noteSavesSize(lockedFolder(backups), now, step.bytes), step.largest);
    }
    // A torn record costs only what it said.
    writeFile(u8(history) / ".kestrane-saves-size", "kestrane-saves-size 1\n20250101\t9\n2025\t99999\nx\n");
    EXPECT_EQ(backup::noteSavesSize(lockedFolder(backups), "20250102_100000", 5), 9u);
}

TEST_F(MirrorHistoryTest, ASharpShrinkOfTheSavesIsDamage)
{
    struct Case {
        const char *name;
        std::map<std::string, std::string> before, after;
        std::optional<std::string> damage;
    };
    const std::string slot(8000, 's');
    const Case cases[] = {
        { "a file cut to 0 bytes", { { "slot1.sav", slot }, { "slot2.sav", slot } },
            { { "slot1.sav", "" }, { "slot2.sav", slot } }, "1 file was cut to 0 bytes" },
        { "every file cut to 0 bytes", { { "slot1.sav", slot }, { "slot2.sav", slot } },
            { { "slot1.sav", "" }, { "slot2.sav", "" } }, "2 files were cut to 0 bytes" },
        { "most of the files gone", { { "a", "1" }, { "b", "2" }, { "c", "3" } }, { { "a", "1" } },
            "2 of 3 files are gone" },
        { "most of the bytes gone", { { "slot1.sav", slot } }, { { "slot1.sav", "short" } }, "from 7.8 KB to 5 B" },
        { "an ordinary save", { { "slot1.sav", slot }, { "b", "2" } }, { { "slot1.sav", slot + "more" }, { "b", "2" } },
            std::nullopt },
        { "small saves that vary", { { "a", "1234" } }, { { "a", "1" } }, std::nullopt },
        { "a file added", { { "a", "1" } }, { { "a", "1" }, { "b", "2" } }, std::nullopt },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.path() / "before");
        fs::remove_all(root.path() / "after");
        fs::create_directories(root.path() / "before");
        fs::create_directories(root.path() / "after");
        for (const auto &[name, content] : c.before)
            writeFile(root.path() / "before" / name, content);
        for (const auto &[name, content] : c.after)
            writeFile(root.path() / "after" / name, content);
        EXPECT_EQ(backup::savesDamage(root / "before", root / "after"), c.damage);
    }
}

// The mark of a snapshot kept before damaged saves is a record beside it: it outlives a
// restart, goes with the snapshot when the player deletes it, never passes to a later
// snapshot of the same name, and a game that keeps damaging its saves cannot pile them up.
TEST_F(MirrorHistoryTest, TheMarkOfDamagedSavesStaysWithItsSnapshot)
{
    writeFile(u8(mirror) / "a.dat", "mirror");
    const std::vector<std::string> stamps
        = { "20250102_100000", "20250102_101000", "20250102_102000", "20250102_103000", "20250102_104000" };
    for (const std::string &stamp : stamps)
        keepSnapshot(stamp, stamp, stamp);
    auto snapshot = [&](std::size_t i) { return text(u8(history) / (stamps[i] + "_savefile")); };
    for (std::size_t i = 0; i < 4; ++i)
        backup::keepAsBeforeDamage(lockedFolder(backups), snapshot(i), "1 file was cut to 0 bytes");
    // Three at most: the oldest mark was lifted.
    EXPECT_FALSE(backup::isKeptAsBeforeDamage(snapshot(0)));
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_TRUE(backup::isKeptAsBeforeDamage(snapshot(i)));
    backup::pruneHistory(lockedFolder(backups), "20250102_110000", { 0, 0, snapshot(4), 3600 });
    EXPECT_EQ(left(), (std::vector<std::string> { stamps[1], stamps[2], stamps[3], stamps[4] }));

    // Deleted by the player, then a snapshot of the same name kept again.
    // What a kill leaves of records half written goes too.
    deleteUnderLock(snapshot(1));
    writeFile(u8(snapshot(2) + ".damaged.incomplete"), "kestrane-history-dam");
    writeFile(u8(history) / ".kestrane-saves-size.incomplete", "kestrane-saves-size 1\n2025");
    backup::pruneHistory(lockedFolder(backups), "20250102_110000", { noCap, 0, {}, 3600 });
    EXPECT_FALSE(fs::exists(snapshot(1) + ".damaged"));
    EXPECT_FALSE(fs::exists(snapshot(2) + ".damaged.incomplete"));
    EXPECT_FALSE(fs::exists(u8(history) / ".kestrane-saves-size.incomplete"));
    EXPECT_TRUE(backup::isKeptAsBeforeDamage(snapshot(2)));
    writeFile(u8(save) / "a.dat", "next");
    backup::syncCurrentSave(save, mirror);
    writeFile(u8(save) / "a.dat", "after");
    backup::CopyOptions options;
    options.historyName = stamps[1] + "_savefile";
    backup::syncCurrentSave(save, mirror, options);
    EXPECT_FALSE(backup::isKeptAsBeforeDamage(snapshot(1)));
}
