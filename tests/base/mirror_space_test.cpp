// Room on the backup drive: a linked refresh needs only what it writes, old mirror snapshots
// give way before a copy is refused, and a drive without links keeps no history.

#include "backup_test_support.h"

#include "base/backup_store.h"
#include "base/path_rules.h"
#include "support/failing_file_system.h"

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

namespace {

// The history of a backup folder as what may go, locked for each call as a locked job would be.
class HistoryRoomOf final : public backup::RoomMaker {
public:
    explicit HistoryRoomOf(std::string backups)
        : m_backups(std::move(backups))
    {
    }
    std::vector<std::string> makeRoom(std::uint64_t lacking) const override
    {
        return backup::makeRoomInHistory(lockedFolder(m_backups), lacking);
    }

private:
    std::string m_backups;
};

// A drive of `capacity` bytes as the copy sees it: what the backup folder holds (each file
// once, however many names it has) is taken from it.
class VirtualDrive : public backup::FileSystem {
public:
    VirtualDrive(fs::path backups, std::uint64_t capacity)
        : m_backups(std::move(backups))
        , m_capacity(capacity)
    {
    }
    static std::uint64_t used(const fs::path &folder)
    {
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> files;
        for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file())
                if (const auto id = fileops::folderId(it->path()))
                    files[{ id->device, id->index }] = fs::file_size(it->path());
        std::uint64_t bytes = 0;
        for (const auto &[id, size] : files)
            bytes += size;
        return bytes;
    }
    fs::space_info freeSpace(const fs::path &, std::error_code &) const override
    {
        const std::uint64_t free = m_capacity - std::min(m_capacity, used(m_backups));
        return { m_capacity, free, free };
    }

private:
    fs::path m_backups;
    std::uint64_t m_capacity;
};

} // namespace

// Through the file system's seam: room is made only when the history can make all of it, and
// a drive that cannot say what it has free loses nothing up front.
TEST(RoomForACopy, IsMadeFromTheHistoryAllOrNothing)
{
    struct Case {
        const char *name;
        std::size_t nextState; // bytes of the state the refresh copies
        bool spaceUnknown;
        bool mirrored;
        std::size_t removedForRoom;
    };
    const std::size_t kb = 1 << 10;
    const Case cases[] = {
        { "the oldest snapshot makes the room", 10 * kb, false, true, 1 },
        { "the two oldest make the room", 25 * kb, false, true, 2 },
        { "all the history may give is not enough: refused, nothing goes", 100 * kb, false, false, 0 },
        { "the drive cannot say: nothing goes up front", 100 * kb, true, true, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const std::string save = root / "Saves";
        const std::string backups = root / "Backups";
        const std::string mirror = paths::join(backups, "current-save");
        const std::string history = paths::join(backups, "mirror-history");
        writeFile(u8(save) / "big.dat", std::string(10 * kb, '0'));
        backup::syncCurrentSave(save, mirror);
        backup::CopyOptions options;
        options.linkUnchanged = true;
        const HistoryRoomOf room(backups);
        options.roomMaker = &room;
        for (int i = 1; i <= 3; ++i) {
            writeFile(u8(save) / "big.dat", std::string(10 * kb, char('0' + i)));
            options.historyName = "20250102_10000" + std::to_string(i) + "_savefile";
            backup::syncCurrentSave(save, mirror, options);
        }
        // Room for 5 KB more, beside what the game keeps free for itself on its own drive.
        const VirtualDrive drive(u8(backups), VirtualDrive::used(u8(backups)) + (64ull << 20) + 5 * kb);
        FailingFileSystem unknown(
            backup::FileSystem::Operation::FreeSpace, 1, std::make_error_code(std::errc::io_error));
        options.files = c.spaceUnknown ? static_cast<const backup::FileSystem *>(&unknown) : &drive;
        options.historyName = "20250102_100004_savefile";
        writeFile(u8(save) / "big.dat", std::string(c.nextState, '4'));
        const std::vector<std::string> before = folderNames(u8(history));
        try {
            const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
            EXPECT_TRUE(c.mirrored);
            EXPECT_EQ(report.roomMade.size(), c.removedForRoom);
            EXPECT_EQ(readTree(u8(mirror)), readTree(u8(save)));
        } catch (const backup::BackupFailure &failure) {
            EXPECT_FALSE(c.mirrored) << failure.what();
            EXPECT_THAT(failure.what(), HasSubstr(" needed, "));
            EXPECT_EQ(folderNames(u8(history)), before);
        }
        const std::vector<std::string> after = folderNames(u8(history));
        // What went is the oldest, in order.
        for (std::size_t i = 0; i < c.removedForRoom; ++i)
            EXPECT_EQ(std::count(after.begin(), after.end(), before[i]), 0) << before[i];
    }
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
        options.roomMaker = &m_room;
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
    HistoryRoomOf m_room { backups };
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
            backup::keepAsBeforeDamage(lockedFolder(backups),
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
