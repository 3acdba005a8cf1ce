// The first mirror refresh of a run shares each file whose size, time and content are proven
// unchanged: by the mirror's own list, or, without one, by the newest copy read back intact
// this week. The replaced mirror then costs the history only what changed.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_layout.h"
#include "base/backup_manifest.h"
#include "base/keep_policy.h"
#include "base/linked_copy.h"
#include "base/timestamp.h"
#include "base/timestamped_copy.h"
#include "base/verify_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;

namespace {

constexpr std::time_t day = 24 * 60 * 60;

using Identity = std::pair<std::uint64_t, std::uint64_t>;

std::optional<Identity> identityOf(const fs::path &file)
{
    const auto id = fileops::folderId(file);
    return id ? std::optional(Identity { id->device, id->index }) : std::nullopt;
}

// The bytes of the regular files under `folder` stored nowhere in `others`, a file with several
// names counted once.
std::uint64_t ownBytes(const fs::path &folder, const std::vector<fs::path> &others)
{
    std::set<Identity> elsewhere;
    for (const fs::path &other : others)
        if (fs::is_directory(other))
            for (const auto &entry : fs::recursive_directory_iterator(other))
                if (entry.is_regular_file())
                    elsewhere.insert(*identityOf(entry.path()));
    std::uint64_t bytes = 0;
    for (const auto &entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file() && elsewhere.insert(*identityOf(entry.path())).second)
            bytes += entry.file_size();
    return bytes;
}

bool listVerifies(const fs::path &copy)
{
    return manifest::checkBackup(copy).state == manifest::BackupCheck::State::Intact;
}

// Sets a file's time a little later without changing its content or size.
void touch(const fs::path &path)
{
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
}

class MirrorFirstRefreshTest : public ::testing::Test {
protected:
    // The first refresh of a run at `at`, keeping the mirror it replaces as `historyName`.
    backup::CopyReport firstRefresh(std::time_t at, const std::string &historyName = "20250301_100000_savefile",
        const backup::FileSystem &files = backup::nativeFileSystem())
    {
        backup::CopyOptions options;
        options.now = at;
        options.historyName = historyName;
        return backup::syncCurrentSave(lockedFolder(backups, files), save, options);
    }

    std::string launchCopy(std::time_t at)
    {
        backup::CopyOptions options;
        options.now = at;
        return backup::takeTimestampedCopy(
            lockedFolder(backups), backup::CopyKind::Launch, save, localTimestamp(at), options)
            .folder;
    }

    // What the self-check does: reads the copy against its list and records what that found.
    void verifyAt(const std::string &copy, std::time_t at)
    {
        backup::recordVerify(lockedFolder(backups), u8(copy), { at, listVerifies(u8(copy)) });
    }

    TempFolder root;
    std::string save = root / "Saves";
    std::string backups = root / "Backups";
    fs::path mirror = u8(backups) / "current-save";
    fs::path history = u8(backups) / "mirror-history";
    std::time_t now = *backup::timeFromStamp("20250310_120000");
    LogLines log;
};

} // namespace

TEST_F(MirrorFirstRefreshTest, LinksOnlyWhatAListProvesTheSame)
{
    enum class From { Copied, Mirror, LaunchCopy }; // where a file of the new mirror comes from
    struct Case {
        const char *what;
        // Changes the saves' "slot/car.dat", the mirror or the launch copy before the refresh.
        std::function<void(const fs::path &saveFile, const fs::path &mirror, const fs::path &launch)> change;
        std::time_t verifiedBefore; // how long before the refresh the launch copy was read back
        From car;
        From other; // slot/other.dat, never changed
    };
    const auto none = [](const fs::path &, const fs::path &, const fs::path &) {};
    const auto noList
        = [](const fs::path &, const fs::path &m, const fs::path &) { fs::remove(manifest::manifestPathOf(m)); };
    // The mirror goes aside rather than away: its files keep their identities, which a file of
    // the new mirror could otherwise be given again and pass for a link to it.
    const auto putAside = [](const fs::path &m) {
        static int asides = 0;
        fs::rename(m, m.parent_path().parent_path() / ("mirror-aside-" + std::to_string(++asides)));
        fs::remove(manifest::manifestPathOf(m));
    };
    const auto noMirror = [putAside](const fs::path &, const fs::path &m, const fs::path &) { putAside(m); };
    const Case cases[] = {
        { "unchanged", none, day, From::Mirror, From::Mirror },
        { "changed size", [](const fs::path &f, auto &, auto &) { writeFile(f, "a longer car"); }, day, From::Copied,
            From::Mirror },
        { "changed time", [](const fs::path &f, auto &, auto &) { touch(f); }, day, From::Copied, From::Mirror },
        { "changed content with the same size and time",
            [](const fs::path &f, auto &, auto &) {
                const auto time = fs::last_write_time(f);
                writeFile(f, "CAR");
                fs::last_write_time(f, time);
            },
            day, From::Copied, From::Mirror },
        { "no entry in the mirror's list",
            [](const fs::path &, const fs::path &m, auto &) {
                auto entries = *manifest::readFor(m);
                entries.erase("slot/car.dat");
                manifest::write(manifest::manifestPathOf(m), entries);
            },
            day, From::Copied, From::Mirror },
        { "a mirror without a list", noList, day, From::LaunchCopy, From::LaunchCopy },
        { "no mirror", noMirror, day, From::LaunchCopy, From::LaunchCopy },
        { "no mirror, the launch copy read back more than a week ago", noMirror, 8 * day, From::Copied, From::Copied },
        { "no mirror, the launch copy rotten",
            [putAside](const fs::path &, const fs::path &m, const fs::path &launch) {
                putAside(m);
                const fs::path rotten = launch / "slot" / "other.dat";
                const auto time = fs::last_write_time(rotten);
                writeFile(rotten, "OTHER");
                fs::last_write_time(rotten, time);
            },
            day, From::Copied, From::Copied },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(u8(save));
        fs::remove_all(u8(backups));
        writeFile(u8(save) / "slot" / "car.dat", "car");
        writeFile(u8(save) / "slot" / "other.dat", "other");
        // The mirror the last run left, and a launch copy of its own (neither shares with the other).
        firstRefresh(now - 2 * day);
        const fs::path launch = u8(launchCopy(now - 2 * day + 60));
        const Tree before = readTree(mirror);
        std::map<std::string, std::map<From, std::optional<Identity>>> was;
        for (const char *file : { "slot/car.dat", "slot/other.dat" })
            was[file]
                = { { From::Mirror, identityOf(mirror / file) }, { From::LaunchCopy, identityOf(launch / file) } };
        ASSERT_NE(was["slot/car.dat"][From::Mirror], was["slot/car.dat"][From::LaunchCopy]);
        c.change(u8(save) / "slot" / "car.dat", mirror, launch);
        verifyAt(text(launch), now - c.verifiedBefore);
        const bool hadMirror = fs::is_directory(mirror);

        const backup::CopyReport report = firstRefresh(now);
        EXPECT_TRUE(report.isComplete());
        EXPECT_EQ(readTree(mirror), readTree(u8(save)));
        EXPECT_TRUE(listVerifies(mirror));
        unsigned linked = 0;
        for (const auto &[file, from] :
            { std::pair { "slot/car.dat", c.car }, std::pair { "slot/other.dat", c.other } }) {
            SCOPED_TRACE(file);
            const auto id = identityOf(mirror / file);
            EXPECT_EQ(id == was[file][From::Mirror], from == From::Mirror);
            EXPECT_EQ(id == was[file][From::LaunchCopy], from == From::LaunchCopy);
            linked += from != From::Copied;
        }
        EXPECT_EQ(report.linkedFiles, linked);
        if (!hadMirror) {
            EXPECT_TRUE(report.snapshot.empty());
            continue;
        }
        // The replaced mirror, kept whole; of it, the history alone holds what the new one
        // did not take from it.
        const fs::path snapshot = history / "20250301_100000_savefile";
        ASSERT_EQ(report.snapshot, text(snapshot));
        EXPECT_EQ(readTree(snapshot), before);
        std::uint64_t changed = 0;
        for (const auto &[file, from] :
            { std::pair { "slot/car.dat", c.car }, std::pair { "slot/other.dat", c.other } })
            if (from != From::Mirror)
                changed += before.at(file).size();
        EXPECT_EQ(ownBytes(snapshot, { mirror, launch }), changed);
    }
}

// A drive that refuses a link part-way (a link limit, a network share) gets the rest copied:
// the mirror is complete, its list right, and the one it replaces still kept in the history.
TEST_F(MirrorFirstRefreshTest, ALinkRefusedAtAnyCallStillGivesACompleteMirror)
{
    writeSlotSaves(u8(save));
    firstRefresh(now - day);
    const Tree saves = readTree(u8(save));
    for (const int call : { 1, 2, 8, 15 }) {
        SCOPED_TRACE("link " + std::to_string(call));
        const FailingFileSystem files(Operation::Link, call, std::make_error_code(std::errc::operation_not_permitted));
        const std::string name = backup::timestampedFolderName(localTimestamp(now + call));
        const backup::CopyReport report = firstRefresh(now + call, name, files);
        EXPECT_TRUE(report.isComplete());
        EXPECT_TRUE(report.linksFailed);
        EXPECT_EQ(report.linkedFiles, unsigned(call - 1));
        EXPECT_EQ(report.files, 15u - (call - 1));
        EXPECT_EQ(readTree(mirror), saves);
        EXPECT_TRUE(listVerifies(mirror));
        EXPECT_EQ(report.snapshot, text(history / name));
        EXPECT_EQ(readTree(history / name), saves);
        EXPECT_TRUE(listVerifies(history / name));
    }
}

// The mirror may share its files with a launch copy and the history; the saves a restore brings
// back share none with any backup, so a later write by the game reaches no copy.
TEST_F(MirrorFirstRefreshTest, ARestoreFromALinkedMirrorSharesNoFileWithAnyBackup)
{
    writeSlotSaves(u8(save));
    verifyAt(launchCopy(now - 60), now - 30);
    const backup::CopyReport refreshed = firstRefresh(now);
    ASSERT_EQ(refreshed.linkedFiles, 15u);
    const Tree content = readTree(mirror);

    writeFile(u8(save) / "slot0" / "f0.dat", "played since");
    restoreBackup({ text(mirror), save, backups, localTimestamp(now + 60) });
    EXPECT_EQ(readTree(u8(save)), content);
    std::set<Identity> inBackups;
    for (const auto &entry : fs::recursive_directory_iterator(u8(backups)))
        if (entry.is_regular_file())
            inBackups.insert(*identityOf(entry.path()));
    for (const auto &entry : fs::recursive_directory_iterator(u8(save)))
        if (entry.is_regular_file()) {
            EXPECT_FALSE(inBackups.count(*identityOf(entry.path()))) << text(entry.path());
        }
}
