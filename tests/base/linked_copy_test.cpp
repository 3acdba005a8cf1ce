// Launch, manual and safety copies share with the newest copy read back intact this week each
// file whose size, time and content are unchanged, and copy the rest; at least once a week one
// shares nothing.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_catalog.h"
#include "base/backup_layout.h"
#include "base/backup_manifest.h"
#include "base/keep_policy.h"
#include "base/linked_copy.h"
#include "base/timestamp.h"
#include "base/timestamped_copy.h"
#include "base/verify_record.h"
#include "helpers/kill_point.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;

namespace {

constexpr std::time_t day = 24 * 60 * 60;

class LinkedCopyTest : public ::testing::Test {
protected:
    // A launch copy named after `at`, taken with `at` as the caller's now.
    backup::CopyReport launchCopy(std::time_t at, const backup::FileSystem &files = backup::nativeFileSystem())
    {
        backup::CopyOptions options;
        options.now = at;
        return backup::takeTimestampedCopy(
            lockedFolder(backups, files), backup::CopyKind::Launch, save, localTimestamp(at), options);
    }

    // What the self-check does while nothing else runs: reads the copy against its list and
    // records what that found.
    void verifyAt(const std::string &copy, std::time_t at)
    {
        const manifest::BackupCheck check = manifest::checkBackup(u8(copy));
        backup::recordVerify(
            lockedFolder(backups), u8(copy), { at, check.state == manifest::BackupCheck::State::Intact });
    }

    bool shared(const std::string &a, const std::string &b, const std::string &relative) const
    {
        const auto first = fileops::folderId(u8(a) / u8(relative));
        return first && first == fileops::folderId(u8(b) / u8(relative));
    }

    static bool listVerifies(const std::string &copy)
    {
        return manifest::checkBackup(u8(copy)).state == manifest::BackupCheck::State::Intact;
    }

    TempFolder root;
    std::string save = root / "Saves";
    std::string backups = root / "Backups";
    std::time_t start = *backup::timeFromStamp("20250301_120000");
    LogLines log;
};

// Sets a file's time a little later without changing its content or size.
void touch(const fs::path &path)
{
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
}

} // namespace

TEST_F(LinkedCopyTest, LinksOnlyWhatIsProvenTheSameInACopyReadBackIntactThisWeek)
{
    struct Case {
        const char *what;
        // Changes the saves' "slot/car.dat" (or the earlier copy) after the earlier copy was made.
        std::function<void(const fs::path &saveFile, const fs::path &earlier)> change;
        std::time_t verifiedBefore; // how long before the new copy the earlier one was read back
        bool carShared; // the new copy holds the earlier copy's very car.dat
        bool otherShared; // ... and its untouched other.dat
        bool readBack = true; // false: the reading is recorded intact without reading
    };
    const auto none = [](const fs::path &, const fs::path &) {};
    const Case cases[] = {
        { "unchanged", none, day, true, true },
        { "changed size", [](const fs::path &f, const fs::path &) { writeFile(f, "a longer car"); }, day, false, true },
        { "changed time", [](const fs::path &f, const fs::path &) { touch(f); }, day, false, true },
        { "changed content with the same size and time",
            [](const fs::path &f, const fs::path &) {
                const auto time = fs::last_write_time(f);
                writeFile(f, "CAR");
                fs::last_write_time(f, time);
            },
            day, false, true },
        { "a rotten file in the earlier copy, found by the verify",
            [](const fs::path &, const fs::path &earlier) {
                const fs::path rotten = earlier / "slot" / "other.dat";
                const auto time = fs::last_write_time(rotten);
                writeFile(rotten, "OTHER");
                fs::last_write_time(rotten, time);
            },
            day, false, false },
        { "read back more than a week ago", none, 8 * day, false, false },
        { "read back at a time still to come", none, -60, false, false },
        { "no entry in the earlier copy's list",
            [](const fs::path &, const fs::path &earlier) {
                auto entries = *manifest::readFor(earlier);
                entries.erase("slot/car.dat");
                manifest::write(manifest::manifestPathOf(earlier), entries);
            },
            day, false, true, false },
        { "the earlier copy lacks entries of the saves",
            [](const fs::path &, const fs::path &earlier) {
                writeFile(u8(text(earlier) + std::string(backup::missingSuffix)), "locked.dat\tin use\n");
            },
            day, false, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(u8(save));
        fs::remove_all(u8(backups));
        writeFile(u8(save) / "slot" / "car.dat", "car");
        writeFile(u8(save) / "slot" / "other.dat", "other");
        const std::time_t now = start + 10 * day;
        const std::string earlier = launchCopy(now - 2 * day).folder;
        c.change(u8(save) / "slot" / "car.dat", u8(earlier));
        if (c.readBack)
            verifyAt(earlier, now - c.verifiedBefore);
        else
            backup::recordVerify(lockedFolder(backups), u8(earlier), { now - c.verifiedBefore, true });

        const backup::CopyReport report = launchCopy(now);
        EXPECT_TRUE(report.isComplete());
        EXPECT_EQ(shared(earlier, report.folder, "slot/car.dat"), c.carShared);
        EXPECT_EQ(shared(earlier, report.folder, "slot/other.dat"), c.otherShared);
        EXPECT_EQ(report.linkedFiles, unsigned(c.carShared) + unsigned(c.otherShared));
        EXPECT_EQ(readTree(u8(report.folder)), readTree(u8(save)));
        EXPECT_TRUE(listVerifies(report.folder));
    }
}

// Which copies share files is recorded beside them, read again by each later copy (as after a
// restart), and gone with its copy.
TEST_F(LinkedCopyTest, AtLeastOnceAWeekACopySharesNothing)
{
    writeSlotSaves(u8(save));
    struct Step {
        int day;
        bool shares; // links the files of an earlier copy
    };
    const Step steps[] = { { 0, false }, { 1, true }, { 6, true }, { 8, false }, { 9, true } };
    std::vector<std::string> made;
    for (const Step &step : steps) {
        SCOPED_TRACE("day " + std::to_string(step.day));
        const std::time_t at = start + step.day * day;
        const backup::CopyReport report = launchCopy(at);
        EXPECT_EQ(report.linkedFiles > 0, step.shares);
        EXPECT_EQ(report.linkedFiles == 0 ? report.files : report.linkedFiles, 15u);
        EXPECT_EQ(backup::isLinkedCopy(u8(report.folder)), step.shares);
        verifyAt(report.folder, at + 60);
        made.push_back(report.folder);
    }

    // Deleting day 9's copy takes its records along; deleting the whole copy of day 8 leaves
    // no whole copy that week, while day 1's and day 6's copies stay whole and verified.
    for (const std::size_t gone : { 4, 3 }) {
        deleteUnderLock(made[gone]);
        for (const char *suffix : { ".linked", ".verified", ".xxh128" })
            EXPECT_FALSE(fs::exists(u8(made[gone] + suffix))) << suffix;
    }
    for (const std::size_t kept : { 1, 2 }) {
        EXPECT_EQ(readTree(u8(made[kept])), readTree(u8(save)));
        EXPECT_TRUE(listVerifies(made[kept]));
    }
    EXPECT_EQ(launchCopy(start + 10 * day).linkedFiles, 0u);
}

TEST_F(LinkedCopyTest, ARestoreOfALinkedCopySharesNoFileWithAnyBackup)
{
    writeSlotSaves(u8(save));
    verifyAt(launchCopy(start).folder, start + 60);
    const backup::CopyReport linked = launchCopy(start + day);
    ASSERT_EQ(linked.linkedFiles, 15u);
    const Tree content = readTree(u8(linked.folder));

    for (const bool acrossDrives : { false, true }) {
        SCOPED_TRACE(acrossDrives ? "copied safety copy" : "safety copy by rename");
        FailingFileSystem files;
        if (acrossDrives)
            files.withSeparateVolumes();
        writeFile(u8(save) / "slot0" / "f0.dat", "played since");
        restoreBackup({ linked.folder, save, backups, localTimestamp(start + 2 * day), nullptr, {}, &files });
        EXPECT_EQ(readTree(u8(save)), content);
        std::set<std::pair<std::uint64_t, std::uint64_t>> inBackups;
        for (const auto &entry : fs::recursive_directory_iterator(u8(backups)))
            if (entry.is_regular_file())
                inBackups.insert({ fileops::folderId(entry.path())->device, fileops::folderId(entry.path())->index });
        for (const auto &entry : fs::recursive_directory_iterator(u8(save))) {
            if (!entry.is_regular_file())
                continue;
            const auto id = *fileops::folderId(entry.path());
            EXPECT_FALSE(inBackups.count({ id.device, id.index })) << text(entry.path());
        }
    }
}

// A drive that refuses a link part-way (FAT32, exFAT, a network share, a link limit) gets the
// rest copied: the copy is complete and its list right.
TEST_F(LinkedCopyTest, ALinkRefusedAtAnyCallStillGivesACompleteCopy)
{
    writeSlotSaves(u8(save));
    const std::string earlier = launchCopy(start).folder;
    verifyAt(earlier, start + 60);
    for (const int call : { 1, 2, 8, 15 }) {
        SCOPED_TRACE("link " + std::to_string(call));
        const FailingFileSystem files(Operation::Link, call, std::make_error_code(std::errc::operation_not_permitted));
        const backup::CopyReport report = launchCopy(start + day + call, files);
        EXPECT_TRUE(report.isComplete());
        EXPECT_TRUE(report.linksFailed);
        EXPECT_EQ(report.linkedFiles, unsigned(call - 1));
        EXPECT_EQ(report.files, 15u - (call - 1));
        EXPECT_EQ(readTree(u8(report.folder)), readTree(u8(save)));
        EXPECT_TRUE(listVerifies(report.folder));
        EXPECT_EQ(readTree(u8(earlier)), readTree(u8(save)));
    }
}

// Killed at any step of a linked copy, every earlier copy stays byte for byte as it was, with
// its list and its records, and no folder with a final name is incomplete.
TEST_F(LinkedCopyTest, AKillMidCopyLeavesEarlierCopiesAsTheyWere)
{
    writeSlotSaves(u8(save));
    const std::string earlier = launchCopy(start).folder;
    verifyAt(earlier, start + 60);
    writeFile(u8(save) / "slot1" / "f2.dat", "changed since");
    const Tree saves = readTree(u8(save));
    const Tree before = readTree(u8(earlier));
    const std::string list = readFile(manifest::manifestPathOf(u8(earlier)));
    const std::string record = readFile(u8(earlier + std::string(backup::verifyRecordSuffix)));

    bool ranToItsEnd = false;
    for (const char *step : { "link:1", "link:7", "link:14", "file:1", "rename:1", "rename:2", "rename:3", "rename:4",
             "rename:5", "rename:6" }) {
        SCOPED_TRACE(step);
        int status = 0;
        {
            ScopedEnvironment kill("KESTRANE_KILL_AT", step);
            ChildProcess child(
                "linked_copy_kill_helper", { save, backups, localTimestamp(start + day), std::to_string(start + day) });
            status = child.wait();
        }
        ranToItsEnd = status == 0;
        if (!ranToItsEnd) {
            EXPECT_EQ(status, killpoint::killedStatus);
        }
        EXPECT_EQ(readTree(u8(earlier)), before);
        EXPECT_EQ(readFile(manifest::manifestPathOf(u8(earlier))), list);
        EXPECT_EQ(readFile(u8(earlier + std::string(backup::verifyRecordSuffix))), record);
        EXPECT_FALSE(backup::isLinkedCopy(u8(earlier)));
        // A finished copy that shares files says so, or it would pass for the week's whole copy.
        const fs::path launch = u8(backups) / "first-boot";
        for (const std::string &name : folderNames(launch)) {
            if (backup::isFinishedBackupName(name) && launch / name != u8(earlier)) {
                EXPECT_EQ(readTree(launch / name), saves) << name;
                EXPECT_TRUE(backup::isLinkedCopy(launch / name)) << name;
            }
        }
        backup::repairBackupFolder(lockedFolder(backups));
        const std::string kept = text(u8(earlier).filename());
        for (const auto &entry : fs::directory_iterator(launch))
            if (text(entry.path().filename()).rfind(kept, 0) != 0)
                fs::remove_all(entry.path());
    }
    EXPECT_TRUE(ranToItsEnd);
}

// The records beside a copy are neither backups in a listing nor leftovers to the repair.
TEST_F(LinkedCopyTest, RecordsBesideACopyAreNoBackupsAndNoLeftovers)
{
    writeSlotSaves(u8(save));
    verifyAt(launchCopy(start).folder, start + 60);
    const std::string copy = launchCopy(start + 60).folder;
    verifyAt(copy, start + 120);
    backup::repairBackupFolder(lockedFolder(backups));
    EXPECT_TRUE(backup::isLinkedCopy(u8(copy)));
    EXPECT_TRUE(backup::lastVerify(u8(copy)));
    const auto listed = listBackups(backups);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(u8(listed[0].path), u8(copy).lexically_normal().make_preferred());

    // Without their copy (deleted by hand), they go.
    fs::remove_all(u8(copy));
    backup::repairBackupFolder(lockedFolder(backups));
    for (const char *suffix : { ".linked", ".verified" })
        EXPECT_FALSE(fs::exists(u8(copy + suffix))) << suffix;
}
