// The mirror a refresh replaces is kept as a snapshot that costs what changed, and the
// history is thinned out by age and by a cap.

#include "backup_test_support.h"

#include "base/backup_store.h"
#include "base/path_rules.h"
#include "base/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

TEST_F(MirrorHistoryTest, PruningKeepsTwoHoursWholeThenOnePerHourForADay)
{
    writeFile(u8(mirror) / "a.dat", "a");
    const std::vector<std::string> all = { "20250101_110000", "20250102_081000", "20250102_092000", "20250102_095000",
        "20250102_100500", "20250102_113000" };
    for (const std::string &stamp : all)
        writeFile(u8(history) / (stamp + "_savefile") / "a.dat", "a");
    const auto removed = backup::pruneHistory(history, mirror, "20250102_120000", 1u << 30, 0);
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_THAT(folderNames(u8(history)),
        ElementsAre("20250102_081000_savefile", "20250102_095000_savefile", "20250102_100500_savefile",
            "20250102_113000_savefile"));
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
    EXPECT_TRUE(backup::pruneHistory(history, mirror, "20250102_120000", 2001, 0).size() == 1);
    EXPECT_THAT(folderNames(u8(history)), ElementsAre("20250102_112000_savefile", "20250102_113000_savefile"));
    // No room left for the next copy: everything in the history goes.
    backup::pruneHistory(history, mirror, "20250102_120000", 1u << 30, std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE(folderNames(u8(history)).empty());
    EXPECT_EQ(readTree(u8(mirror)), readTree(u8(save)));
}

// The window is two hours, not one: snapshots that share a clock hour aged 1 to 2 hours all
// stay, and two of an hour just past the window are thinned to one.
TEST_F(MirrorHistoryTest, PruningKeepsEverySnapshotOfTheLastTwoHours)
{
    writeFile(u8(mirror) / "a.dat", "a");
    for (const char *stamp : { "20250102_093000", "20250102_095900", "20250102_100100", "20250102_104000",
             "20250102_105900", "20250102_115000" })
        writeFile(u8(history) / (std::string(stamp) + "_savefile") / "a.dat", "a");
    backup::pruneHistory(history, mirror, "20250102_120000", 1u << 30, 0);
    EXPECT_THAT(folderNames(u8(history)),
        ElementsAre("20250102_095900_savefile", "20250102_100100_savefile", "20250102_104000_savefile",
            "20250102_105900_savefile", "20250102_115000_savefile"));
}
