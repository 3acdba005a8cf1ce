// A copy is one moment of the saves: what the game changes while the copy runs is copied
// again, and a copy of saves that never hold still says so.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_manifest.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/path_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;

namespace {

// Plays a game that writes while it is being copied: at the second file the copy takes, it
// does `change` to the first one (already copied, so the walk alone would miss it).
struct WritingGame {
    enum class Change { Rewrite, RewriteSameSize, Delete, ReplaceByFolder, EveryCopy };
    Change change;
    std::vector<fs::path> copied;
    int changes = 0;
    FailingFileSystem files;

    backup::CopyOptions options(const std::string &save, const std::string &mirror = {})
    {
        files.at(Operation::Copy, FailingFileSystem::everyCall,
            [this, save](const fs::path &from, const fs::path &) { handled(from, save); });
        // A file linked from the last mirror counts as taken too; `from` is then the mirror's.
        files.at(Operation::Link, FailingFileSystem::everyCall,
            [this, save, mirror](const fs::path &from, const fs::path &) {
                handled(u8(save) / fs::absolute(from).lexically_relative(fs::absolute(u8(mirror))), save);
            });
        backup::CopyOptions options;
        options.files = &files;
        return options;
    }

    void handled(const fs::path &source, const std::string &save)
    {
        copied.push_back(source);
        if (change == Change::EveryCopy) {
            const fs::path churn = u8(save) / "churn.dat";
            writeFile(churn, readFile(churn) + "+");
            ++changes;
        } else if (copied.size() == 2 && changes == 0) {
            act(copied.front());
            ++changes;
        }
    }

    void act(const fs::path &file) const
    {
        switch (change) {
        case Change::Rewrite:
            writeFile(file, "written by the game during the copy");
            break;
        case Change::RewriteSameSize: {
            const std::string old = readFile(file);
            writeFile(file, std::string(old.size(), '#'));
            // A new write time even on a coarse clock.
            fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
            break;
        }
        case Change::Delete:
            fs::remove(file);
            break;
        case Change::ReplaceByFolder:
            fs::remove(file);
            writeFile(file / "inner.dat", "a folder now");
            break;
        case Change::EveryCopy:
            break;
        }
    }
};

void writeSaves(const std::string &save)
{
    writeFile(u8(save) / "index.dat", "index v1");
    writeFile(u8(save) / "container" / "slot.dat", "slot v1");
    writeFile(u8(save) / "churn.dat", "churn");
    writeFile(u8(save) / "profile.dat", "profile v1");
}

} // namespace

TEST(CopySettles, WhatChangesDuringACopyIsCopiedAgain)
{
    using Change = WritingGame::Change;
    struct Case {
        const char *name;
        Change change;
    };
    const Case cases[] = {
        { "rewritten", Change::Rewrite },
        { "rewritten, same size", Change::RewriteSameSize },
        { "deleted", Change::Delete },
        { "replaced by a folder", Change::ReplaceByFolder },
    };
    for (const bool mirror : { false, true }) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mirror ? " (mirror)" : " (timestamped copy)"));
            TempFolder root;
            const std::string save = root / "Saves", backups = root / "Backups";
            writeSaves(save);
            const std::string currentMirror = paths::join(backups, "current-save");
            if (mirror)
                backup::syncCurrentSave(save, currentMirror);
            const Tree previous = readTree(u8(currentMirror));

            WritingGame game { c.change };
            backup::CopyOptions options = game.options(save, currentMirror);
            options.linkUnchanged = true;
            options.historyName = "20250101_000000_savefile";
            const backup::CopyReport report = mirror
                ? backup::syncCurrentSave(save, currentMirror, options)
                : backup::takeTimestampedCopy(save, paths::join(backups, "manual-save"), "20250101_000001", options);
            ASSERT_EQ(game.changes, 1);

            EXPECT_TRUE(report.isComplete());
            const std::string copy = mirror ? currentMirror : report.folder;
            EXPECT_EQ(readTree(u8(copy)), readTree(u8(save)));
            // Its checksum list describes the copy as it ended, not the first pass.
            EXPECT_EQ(manifest::readFor(u8(copy)), manifest::record(u8(copy)));
            EXPECT_EQ(report.files + report.linkedFiles,
                readTree(u8(save)).size() - (c.change == Change::ReplaceByFolder ? 2 : 1));
            if (mirror) {
                // The mirror it replaced, kept in the history, shares no write of the game.
                const fs::path snapshot = u8(backups) / "mirror-history" / "20250101_000000_savefile";
                EXPECT_EQ(readTree(snapshot), previous);
                EXPECT_EQ(manifest::readFor(snapshot), manifest::record(snapshot));
            }
        }
    }
}

// The copy takes the space check's reading of the saves as its first: what the game changes
// between the two is found by the settle pass as any change during the copy.
TEST(CopySettles, WhatChangesAfterTheSpaceCheckIsCopiedToo)
{
    const std::pair<const char *, std::function<void(const fs::path &)>> changes[] = {
        { "rewritten", [](const fs::path &save) { writeFile(save / "index.dat", "index v2, longer"); } },
        { "deleted", [](const fs::path &save) { fs::remove(save / "container" / "slot.dat"); } },
        { "added", [](const fs::path &save) { writeFile(save / "new" / "slot2.dat", "new slot"); } },
        { "folder replaced by a file",
            [](const fs::path &save) {
                fs::remove_all(save / "container");
                writeFile(save / "container", "a file now");
            } },
    };
    for (const auto &[name, change] : changes) {
        SCOPED_TRACE(name);
        TempFolder root;
        const std::string save = root / "Saves", backups = root / "Backups";
        writeSaves(save);
        int changed = 0;
        // The copy's first folder is made after the space check read the saves.
        FailingFileSystem files;
        files.at(Operation::CreateFolder, 1, [&, change = change](const fs::path &, const fs::path &) {
            change(u8(save));
            ++changed;
        });
        backup::CopyOptions options;
        options.files = &files;
        const backup::CopyReport report
            = backup::takeTimestampedCopy(save, paths::join(backups, "manual-save"), "20250101_000000", options);
        ASSERT_EQ(changed, 1);
        EXPECT_TRUE(report.isComplete());
        EXPECT_EQ(readTree(u8(report.folder)), readTree(u8(save)));
        EXPECT_EQ(manifest::checkBackup(u8(report.folder)).summary(), "Verified");
    }
}

TEST(CopySettles, ACopyOfSavesThatNeverHoldStillIsKeptButNotComplete)
{
    TempFolder root;
    const std::string save = root / "Saves", backups = root / "Backups";
    writeSaves(save);
    WritingGame game { WritingGame::Change::EveryCopy };
    const backup::CopyReport report
        = backup::takeTimestampedCopy(save, paths::join(backups, "manual-save"), "20250101_000000", game.options(save));
    EXPECT_FALSE(report.isComplete());
    EXPECT_EQ(report.unsettled, std::vector<std::string> { "churn.dat" });
    EXPECT_TRUE(fs::is_directory(u8(report.folder)));
    const auto missing = backup::readMissingList(report.folder);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->first, std::vector<std::string> { "churn.dat" });
    // A few passes, not an endless chase.
    EXPECT_LE(game.changes, 8);
}
