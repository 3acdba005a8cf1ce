// A restore killed at any step that matters, then the start-up repair: the save folder is the
// old saves or the backup, never a mix. The helper ends itself at the step (std::_Exit through
// the failing file system), so this runs natively and under Wine alike.

#include "backup_test_support.h"
#include "helpers/kill_point.h"

#include "base/restore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrane;
using namespace kestrane::test;

namespace {

void fillTree(const fs::path &folder, const std::string &tag, int files)
{
    for (int i = 0; i < files; ++i)
        writeFile(
            folder / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i) + ".dat"), tag + std::to_string(i));
}

} // namespace

// Killed at every step of a restore that matters (while the backup is staged, after each
// rename), the save folder is the old saves or the backup, never a mix; a kill after the
// swap (the backup in place, the replaced saves still beside it) keeps the backup, so a
// recovery that rolled a finished restore back fails here; once a kill leaves the backup in
// place, every later one does too.
TEST(RestoreKill, AKilledRestoreLeavesTheSaveFolderOldOrNewNeverAMix)
{
    TempFolder dir;
    const std::string backups = dir / "Backups";
    const std::string backup = dir / "Backups/manual-save/20250314_101500_savefile";
    const std::string saves = dir / "Saves";
    const int backupFiles = 300;
    fillTree(u8(backup), "new", backupFiles);
    const Tree newTree = readTree(u8(backup));

    std::vector<std::string> steps;
    for (int file : { 1, backupFiles / 2, backupFiles })
        steps.push_back("file:" + std::to_string(file));
    for (int rename = 1; rename <= 20; ++rename)
        steps.push_back("rename:" + std::to_string(rename));

    int sawOld = 0, sawNew = 0, afterSwap = 0;
    const fs::path replaced = u8(dir / ".Saves.kestrane-replaced");
    bool finished = false;
    for (std::size_t round = 0; round < steps.size() && !finished; ++round) {
        const std::string &step = steps[round];
        SCOPED_TRACE(step);
        fs::remove_all(u8(saves));
        fillTree(u8(saves), "old" + std::to_string(round), 200);
        const Tree oldTree = readTree(u8(saves));
        const std::string stamp = "20250315_0800" + std::string(round < 10 ? "0" : "") + std::to_string(round);
        int status;
        {
            ScopedEnvironment kill("KESTRANE_KILL_AT", step);
            ChildProcess child("restore_child", { backup, saves, backups, stamp });
            status = child.wait();
        }
        // A step past the restore's last rename lets it finish: that ends the walk.
        finished = status == 0;
        if (!finished) {
            ASSERT_EQ(status, killpoint::killedStatus);
        }

        // What the kill left, before any repair: the swap done means the restore is done.
        const bool swapped = fs::is_directory(u8(saves)) && readTree(u8(saves)) == newTree;
        afterSwap += !finished && swapped && fs::is_directory(replaced);

        recoverInterruptedRestore(saves, backups);
        const Tree now = readTree(u8(saves));
        EXPECT_TRUE(now == oldTree || now == newTree);
        if (swapped) {
            EXPECT_EQ(now, newTree) << "the repair rolled a finished restore back";
        }
        EXPECT_FALSE(sawNew && now == oldTree) << "a later kill rolled a finished restore back";
        // Restored saves never cost the old ones: they are the safety copy, whole.
        if (now == newTree) {
            bool kept = false;
            for (const std::string &name : folderNames(u8(backups) / "before-restore"))
                kept = kept || readTree(u8(backups) / "before-restore" / name) == oldTree;
            EXPECT_TRUE(kept);
        }
        sawOld += now == oldTree;
        sawNew += now == newTree;
    }
    EXPECT_TRUE(finished) << "the restore never ran to its end";
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 1) << "only the finished restore left the backup in place";
    EXPECT_GT(afterSwap, 0) << "no kill came between the swap and the end of the restore";
}
