// A refresh killed at any of its steps never loses the mirror it replaces: after the next
// start's repair that mirror is still "current-save" or a snapshot in the history, byte for
// byte and with its marks, however the refresh was told to keep it.

#include "backup_test_support.h"

#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/path_rules.h"
#include "support/failing_file_system.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kestrane;
using namespace kestrane::test;

namespace {

struct KillCase {
    const char *mode; // see mirror_kill_helper
    bool oldIncomplete; // the replaced mirror lacks a file, and says so
    bool newIncomplete; // the refresh cannot copy a file
    bool oldAlwaysKept; // no step of the refresh may let the replaced mirror go
};

// Fails every copy of "unreadable.dat", as a file the game denies.
backup::CopyOptions denying()
{
    static FailingFileSystem files;
    static const bool planned = [] {
        files.at(backup::FileSystem::Operation::Copy, FailingFileSystem::everyCall,
            [](const fs::path &from, const fs::path &) {
                if (from.filename() == "unreadable.dat")
                    throw std::system_error(std::make_error_code(std::errc::permission_denied), "unreadable");
            });
        return true;
    }();
    (void)planned;
    backup::CopyOptions options;
    options.files = &files;
    return options;
}

class MirrorKillTest : public ::testing::TestWithParam<KillCase> {
protected:
    // The saves of the last run, their mirror, then the saves as the game has changed them.
    void prepare(const KillCase &kill)
    {
        fs::remove_all(u8(save));
        fs::remove_all(u8(backups));
        for (int file = 0; file < 5; ++file)
            writeFile(u8(save) / "slot" / ("f" + std::to_string(file) + ".dat"), "first " + std::to_string(file));
        if (kill.oldIncomplete)
            writeFile(u8(save) / "unreadable.dat", "denied at first");
        backup::syncCurrentSave(save, mirror, kill.oldIncomplete ? denying() : backup::CopyOptions());
        oldMirror = readTree(u8(mirror));
        writeFile(u8(save) / "slot" / "f1.dat", "changed");
        writeFile(u8(save) / "slot" / "f3.dat", "changed too");
        fs::remove(u8(save) / "slot" / "f4.dat");
        if (kill.newIncomplete)
            writeFile(u8(save) / "unreadable.dat", "denied now");
        newMirror = readTree(u8(save));
        if (kill.newIncomplete)
            newMirror.erase("unreadable.dat");
    }

    // The snapshots of the history that hold `tree`.
    std::vector<fs::path> snapshotsHolding(const Tree &tree) const
    {
        std::vector<fs::path> found;
        for (const std::string &name : folderNames(u8(history)))
            if (backup::isFinishedBackupName(name) && readTree(u8(history) / name) == tree)
                found.push_back(u8(history) / name);
        return found;
    }

    TempFolder root;
    std::string save = root / "Saves";
    std::string backups = root / "Backups";
    std::string mirror = paths::join(backups, "current-save");
    std::string history = paths::join(backups, "mirror-history");
    Tree oldMirror, newMirror;
    LogLines log;
};

std::vector<std::string> killSteps()
{
    std::vector<std::string> steps;
    for (int file = 1; file <= 4; ++file)
        steps.push_back("file:" + std::to_string(file));
    // Unchanged files are linked, the first refresh of a run included.
    for (int link = 1; link <= 2; ++link)
        steps.push_back("link:" + std::to_string(link));
    for (int rename = 1; rename <= 10; ++rename)
        steps.push_back("rename:" + std::to_string(rename));
    steps.push_back("none");
    return steps;
}

} // namespace

TEST_P(MirrorKillTest, TheReplacedMirrorIsKeptAfterTheNextStartsRepair)
{
    const KillCase kill = GetParam();
    bool sawAfterSwap = false;
    for (const std::string &step : killSteps()) {
        SCOPED_TRACE(step);
        prepare(kill);
        {
            ScopedEnvironment plan("KESTRANE_KILL_AT", step);
            ChildProcess child("mirror_kill_helper", { save, backups, kill.mode });
            child.wait();
        }
        // What the kill left: the new mirror in place, the old one aside or in the history.
        const bool published = fs::is_directory(u8(mirror)) && readTree(u8(mirror)) == newMirror;
        const bool aside = fs::is_directory(u8(mirror + ".old"));
        const bool afterSwap = published && (aside || !snapshotsHolding(oldMirror).empty());
        sawAfterSwap = sawAfterSwap || (afterSwap && step != "none");

        backup::repairBackupFolder(lockedFolder(backups));

        const Tree now = readTree(u8(mirror));
        const std::vector<fs::path> kept = snapshotsHolding(oldMirror);
        const bool oldIsMirror = fs::is_directory(u8(mirror)) && now == oldMirror;
        if (kill.oldAlwaysKept || aside || !published) {
            EXPECT_TRUE(oldIsMirror || kept.size() == 1) << "the replaced mirror is lost";
        }
        // Nothing under a final name is partial: the mirror is the old or the new one (or
        // none, right after the old one went into the history), each snapshot is whole.
        if (fs::is_directory(u8(mirror))) {
            EXPECT_TRUE(now == oldMirror || now == newMirror);
        }
        for (const std::string &name : folderNames(u8(history)))
            if (backup::isFinishedBackupName(name)) {
                EXPECT_EQ(readTree(u8(history) / name), oldMirror) << name;
            }
        // Marks follow their copies: a copy that lacks a file says so wherever it is.
        for (const fs::path &snapshot : kept) {
            EXPECT_EQ(backup::readMissingList(text(snapshot)).has_value(), kill.oldIncomplete) << text(snapshot);
        }
        if (oldIsMirror && kill.oldIncomplete) {
            EXPECT_TRUE(backup::readMissingList(mirror).has_value());
        }
        if (fs::is_directory(u8(mirror)) && now == newMirror && kill.newIncomplete) {
            EXPECT_TRUE(backup::readMissingList(mirror).has_value());
        }
        for (const char *leftover : { ".old", ".incomplete" })
            EXPECT_FALSE(fs::exists(u8(mirror + leftover))) << leftover;

        // And the next refresh works from there.
        const backup::CopyReport next
            = backup::syncCurrentSave(save, mirror, kill.newIncomplete ? denying() : backup::CopyOptions());
        EXPECT_EQ(readTree(u8(mirror)), newMirror);
        EXPECT_EQ(next.isComplete(), !kill.newIncomplete);
    }
    EXPECT_TRUE(sawAfterSwap) << "no kill came right after the swap";
}

INSTANTIATE_TEST_SUITE_P(EveryStep, MirrorKillTest,
    ::testing::Values(KillCase { "history", true, false, true }, KillCase { "plain", false, false, false },
        KillCase { "worse", false, true, true }),
    [](const ::testing::TestParamInfo<KillCase> &info) {
        return std::string(info.param.mode) + (info.param.oldIncomplete ? "_OldMirrorIncomplete" : "");
    });
