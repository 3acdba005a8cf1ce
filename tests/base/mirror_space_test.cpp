// Room on the backup drive: a linked refresh needs only what it writes, old mirror snapshots
// give way before a copy is refused, and a drive without links keeps no history.

#include "backup_test_support.h"

#include "base/backup_store.h"
#include "base/path_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

using namespace kestrane;
using namespace kestrane::test;
using ::testing::HasSubstr;

TEST(LinkProbe, SaysWhetherTheDriveCanLinkAndLeavesNothingBehind)
{
    using Operation = backup::FileSystem::Operation;
    struct Case {
        const char *name;
        std::optional<std::errc> linkError;
        std::optional<bool> answer;
    };
    const Case cases[] = {
        { "a drive with links", std::nullopt, true },
        { "a drive that refuses links (exFAT)", std::errc::operation_not_permitted, false },
        { "a full drive says nothing about links", std::errc::no_space_on_device, std::nullopt },
    };
    TempFolder root;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FailingFileSystem files;
        if (c.linkError)
            files.at(Operation::Link, 1, std::make_error_code(*c.linkError));
        EXPECT_EQ(backup::canLinkFiles(text(root.path()), files), c.answer);
        EXPECT_TRUE(folderNames(root.path()).empty());
    }
    // A folder that cannot be written gives no answer.
    EXPECT_EQ(backup::canLinkFiles(text(root.path() / "missing")), std::nullopt);
}

// What a linked refresh must find free is what it writes, counted by the same rule that
// links: a file of the same size and write time as its copy in the mirror.
TEST(LinkedRefreshSpace, CountsOnlyWhatTheCopyWrites)
{
    TempFolder root;
    const std::string save = root / "Saves";
    const std::string mirror = root / "Backups/current-save";
    writeFile(u8(save) / "big.dat", std::string(5000, 'b'));
    writeFile(u8(save) / "slot/small.dat", "ab");
    backup::syncCurrentSave(save, mirror);
    writeFile(u8(save) / "slot/small.dat", "cd");
    fs::last_write_time(
        u8(save) / "slot/small.dat", fs::last_write_time(u8(save) / "slot/small.dat") + std::chrono::seconds(2));

    const backup::TreeSize whole = backup::measureTree(save);
    const backup::TreeSize linked = backup::measureTree(save, {}, mirror);
    EXPECT_EQ(whole.bytes, 5002u);
    EXPECT_EQ(whole.sharedBytes, 0u);
    EXPECT_EQ(linked.bytes, 5002u);
    EXPECT_EQ(linked.sharedBytes, 5000u);
}

#ifndef _WIN32
// A small real drive: the backups live on a tmpfs, the saves elsewhere.
class SmallDriveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting a small tmpfs needs root";
        fs::create_directories(drive);
        if (::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=8m") != 0)
            GTEST_SKIP() << "tmpfs could not be mounted here: " << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            ::umount2(drive.c_str(), MNT_DETACH);
    }

    std::uint64_t freeBytes() const { return fs::space(drive).available; }
    // Leaves about `bytes` free on the drive.
    void fillLeaving(std::uint64_t bytes)
    {
        static int fillers = 0;
        const std::uint64_t available = freeBytes();
        if (available > bytes)
            writeFile(drive / ("filler" + std::to_string(++fillers)), std::string(available - bytes, 'f'));
    }
    backup::CopyOptions linked() const
    {
        backup::CopyOptions options;
        options.linkUnchanged = true;
        options.makeRoom = [history = history] { return backup::removeOldestSnapshot(history); };
        return options;
    }
    void changeBig(char fill, std::size_t size = 1200 << 10)
    {
        writeFile(u8(save) / "big.dat", std::string(size, fill));
    }

    TempFolder root;
    fs::path drive = root.path() / "small-drive";
    bool mounted = false;
    std::string save = root / "Saves";
    std::string backups = text(drive / "Backups");
    std::string mirror = paths::join(backups, "current-save");
    std::string history = paths::join(backups, "mirror-history");
    LogLines log;
};

TEST_F(SmallDriveTest, ARefreshThinsTheHistoryBeforeItIsRefusedAndNeverTheNewestSnapshot)
{
    struct Step {
        const char *name;
        std::function<void()> change; // of the saves
        std::uint64_t leaveFree; // on the drive before the refresh
        bool mirrored;
        std::vector<std::string> history; // snapshots left afterwards
    };
    const std::uint64_t mb = 1 << 20;
    const Step steps[] = {
        { "a 2-byte change beside a tree that no longer fits whole", [&] { writeFile(u8(save) / "small.dat", "cd"); },
            300 << 10, true, { "20250102_100000", "20250102_100001" } },
        { "a change that needs room: the oldest snapshot goes", [&] { changeBig('2'); }, mb / 2, true,
            { "20250102_100001", "20250102_100002" } },
        { "a change that needs more than the history can give: refused, the newest stays",
            [&] { changeBig('3', 3 * mb); }, mb / 2, false, { "20250102_100002" } },
    };
    writeFile(u8(save) / "small.dat", "ab");
    changeBig('0');
    backup::syncCurrentSave(save, mirror);
    changeBig('1'); // the first snapshot holds big.dat of its own
    backup::CopyOptions options = linked();
    options.historyName = "20250102_100000_savefile";
    backup::syncCurrentSave(save, mirror, options);

    int next = 1;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        fillLeaving(step.leaveFree);
        const Tree before = readTree(u8(mirror));
        options.historyName = "20250102_10000" + std::to_string(next++) + "_savefile";
        try {
            backup::syncCurrentSave(save, mirror, options);
            EXPECT_TRUE(step.mirrored) << "a copy that cannot fit was made";
            EXPECT_EQ(readTree(u8(mirror)), readTree(u8(save)));
        } catch (const backup::BackupFailure &failure) {
            EXPECT_FALSE(step.mirrored) << failure.what();
            EXPECT_EQ(failure.reason(), backup::BackupFailure::Reason::OutOfSpace);
            EXPECT_THAT(failure.what(), HasSubstr(" needed, "));
            EXPECT_EQ(readTree(u8(mirror)), before);
        }
        std::vector<std::string> left;
        for (const std::string &name : folderNames(u8(history)))
            left.push_back(name.substr(0, name.size() - std::string("_savefile").size()));
        EXPECT_EQ(left, step.history);
    }
}
#endif
