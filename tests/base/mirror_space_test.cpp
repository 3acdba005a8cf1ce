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

namespace {

std::system_error linkError(std::errc code)
{
    return std::system_error(std::make_error_code(code), "link");
}

} // namespace

TEST(LinkProbe, SaysWhetherTheDriveCanLinkAndLeavesNothingBehind)
{
    struct Case {
        const char *name;
        backup::FileCopier linkFile;
        std::optional<bool> answer;
    };
    const Case cases[] = {
        { "a drive with links", {}, true },
        { "a drive that refuses links (exFAT)",
            [](const fs::path &, const fs::path &) { throw linkError(std::errc::operation_not_permitted); }, false },
        { "a full drive says nothing about links",
            [](const fs::path &, const fs::path &) { throw linkError(std::errc::no_space_on_device); }, std::nullopt },
    };
    TempFolder root;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backup::canLinkFiles(text(root.path()), c.linkFile), c.answer);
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
        options.makeRoom
            = [history = history](std::uint64_t lacking) { return backup::makeRoomInHistory(history, lacking); };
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

TEST_F(SmallDriveTest, ARefreshMakesRoomFromTheHistoryOnlyWhenThatMakesEnoughAndNeverFromTheNewest)
{
    struct Step {
        const char *name;
        std::function<void()> change; // of the saves
        std::uint64_t leaveFree; // on the drive before the refresh
        bool mirrored;
        std::vector<std::string> history; // snapshots left afterwards
        std::size_t removedForRoom; // what the report says went to make room
    };
    const std::uint64_t mb = 1 << 20;
    const Step steps[] = {
        { "a 2-byte change beside a tree that no longer fits whole", [&] { writeFile(u8(save) / "small.dat", "cd"); },
            300 << 10, true, { "20250102_100000", "20250102_100001" }, 0 },
        { "a change that needs room: the oldest snapshot goes", [&] { changeBig('2'); }, mb / 2, true,
            { "20250102_100001", "20250102_100002" }, 1 },
        { "a change that needs more than the history can give: refused, and nothing goes for it",
            [&] { changeBig('3', 3 * mb); }, mb / 2, false, { "20250102_100001", "20250102_100002" }, 0 },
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
            const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
            EXPECT_EQ(report.roomMade.size(), step.removedForRoom);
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

// Of a longer history, what goes to make room is the oldest, only as much as is needed, and
// never a snapshot kept because the saves were damaged after it.
TEST_F(SmallDriveTest, RoomIsMadeFromTheOldestOfAHistoryOfManyAndPassesByADamageKeptOne)
{
    struct Case {
        const char *name;
        int beforeDamage; // the snapshot marked, or -1
        std::vector<std::string> left; // snapshots after the refresh that needed room
    };
    const Case cases[] = {
        { "the two oldest go, the newer two stay", -1, { "20250102_100003", "20250102_100004", "20250102_100005" } },
        { "a damage-kept oldest stays: the next two go", 1,
            { "20250102_100001", "20250102_100004", "20250102_100005" } },
    };
    const std::size_t kb = 1 << 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator(drive))
            fs::remove_all(entry.path());
        fs::remove_all(u8(save));
        changeBig('0', 600 * kb);
        backup::syncCurrentSave(save, mirror);
        backup::CopyOptions options = linked();
        // Four snapshots, each holding 600 KB of its own.
        for (int i = 1; i <= 4; ++i) {
            changeBig(char('0' + i), 600 * kb);
            options.historyName = "20250102_10000" + std::to_string(i) + "_savefile";
            backup::syncCurrentSave(save, mirror, options);
        }
        if (c.beforeDamage > 0)
            backup::keepAsBeforeDamage(
                paths::join(history, "20250102_10000" + std::to_string(c.beforeDamage) + "_savefile"), "a test");
        // 1.1 MB to write with 300 KB free: two snapshots' worth is missing.
        changeBig('9', 1100 * kb);
        fillLeaving(300 * kb);
        options.historyName = "20250102_100005_savefile";
        const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
        EXPECT_EQ(readTree(u8(mirror)), readTree(u8(save)));
        EXPECT_EQ(report.roomMade.size(), 2u);
        std::vector<std::string> left;
        for (const std::string &name : folderNames(u8(history)))
            left.push_back(name.substr(0, name.size() - std::string("_savefile").size()));
        EXPECT_EQ(left, c.left);
    }
}
#endif
