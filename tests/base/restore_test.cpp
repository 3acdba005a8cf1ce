#include "base/backup_catalog.h"
#include "base/file_ops.h"
#include "base/restore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

using namespace kestrane;
namespace fs = std::filesystem;
using kestrane::fileops::toUtf8;
static fs::path toPath(const std::string &s)
{
    return kestrane::fileops::fromUtf8(s);
}

namespace {

class TempTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        root = fs::temp_directory_path() / ("kestrane-restore-" + std::to_string(rd()));
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path &file, const std::string &content)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }

    // Relative path -> content; folders end in "/".
    static std::map<std::string, std::string> snapshot(const fs::path &folder)
    {
        std::map<std::string, std::string> out;
        for (const auto &entry : fs::recursive_directory_iterator(folder)) {
            const std::u8string generic = entry.path().lexically_relative(folder).generic_u8string();
            const std::string rel(generic.begin(), generic.end());
            if (entry.is_directory()) {
                out[rel + "/"] = "";
            } else {
                std::ifstream in(entry.path(), std::ios::binary);
                out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return out;
    }

    fs::path root;
};

} // namespace

TEST_F(TempTree, RestoreMakesTheSaveFolderExactlyTheBackupAndKeepsASafetyCopy)
{
    const fs::path saves = root / u8"Sp\u00e9ler" / "Saves", backups = root / "Backups";
    const fs::path backup = backups / "manual-save" / "20250314_101500_savefile";
    write(backup / "a.dat", "old a");
    write(backup / "career" / "b.dat", std::string("\0\1\2binary", 9));
    fs::create_directories(backup / "empty");
    write(saves / "a.dat", "newer a");
    write(saves / "added-since.dat", "x");
    write(saves / "career" / "b.dat", "b2");
    const auto before = snapshot(saves);

    const RestoreResult result = restoreBackup({ toUtf8(backup), toUtf8(saves), toUtf8(backups), "20250315_080000" });

    EXPECT_EQ(snapshot(saves), snapshot(backup));
    const fs::path safety = backups / "before-restore" / "20250315_080000_savefile";
    EXPECT_EQ(toPath(result.safetyCopy), safety.lexically_normal().make_preferred());
    EXPECT_EQ(snapshot(safety), before);
    // Nothing is left beside the save folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(saves.parent_path()), fs::directory_iterator {}), 1);

    // A restore of the safety copy brings the old state back, and the list shows every kind.
    restoreBackup({ toUtf8(safety), toUtf8(saves), toUtf8(backups), "20250315_080001" });
    EXPECT_EQ(snapshot(saves), before);
}

TEST_F(TempTree, RecoveryPutsAnInterruptedSwapRight)
{
    const fs::path saves = root / "Saves";
    const fs::path replaced = root / ".Saves.kestrane-replaced", staging = root / ".Saves.kestrane-restore";

    // Killed between the two renames: the old content comes back.
    write(replaced / "a.dat", "old");
    write(staging / "a.dat", "new, complete or not");
    recoverInterruptedRestore(toUtf8(saves));
    EXPECT_EQ(snapshot(saves), (std::map<std::string, std::string> { { "a.dat", "old" } }));
    EXPECT_FALSE(fs::exists(staging));

    // Killed after the swap: the new content stays, the old goes.
    write(saves / "a.dat", "new");
    write(replaced / "a.dat", "old");
    recoverInterruptedRestore(toUtf8(saves) + "/");
    EXPECT_EQ(snapshot(saves), (std::map<std::string, std::string> { { "a.dat", "new" } }));
    EXPECT_FALSE(fs::exists(replaced));
}

TEST_F(TempTree, RefusesMissingOrOverlappingFolders)
{
    const fs::path saves = root / "Saves";
    write(saves / "a.dat", "keep");
    EXPECT_THROW(
        restoreBackup({ toUtf8(root / "gone"), toUtf8(saves), toUtf8(root), "20250101_000000" }), std::runtime_error);
    EXPECT_THROW(
        restoreBackup({ toUtf8(saves / "sub"), toUtf8(saves), toUtf8(root), "20250101_000000" }), std::runtime_error);
    EXPECT_EQ(snapshot(saves), (std::map<std::string, std::string> { { "a.dat", "keep" } }));
}

TEST_F(TempTree, ListsFinishedBackupsNewestFirstWithCountsAndSizes)
{
    const fs::path b = root / "Backups";
    write(b / "first-boot" / "20250314_093005_savefile" / "a.dat", "12345");
    write(b / "first-boot" / "20250314_093005_savefile" / "career" / "b.dat", "123");
    write(b / "manual-save" / "20250314_101500_savefile" / "a.dat", "1");
    fs::create_directories(b / "manual-save" / "20250313_101500_savefile");
    write(b / "before-restore" / "20250312_000000_savefile" / "a.dat", "1");
    // In progress, interrupted or foreign: never listed.
    write(b / "manual-save" / "20250316_101500_savefile.incomplete" / "a.dat", "1");
    write(b / "current-save.old" / "a.dat", "1");
    write(b / "before-restore" / "20250316_101500_savefile.incomplete" / "a.dat", "1");
    write(b / "manual-save" / "notes.txt", "1");
    write(b / "first-boot" / "2025-03-14_savefile" / "a.dat", "1");
    write(b / "current-save" / "a.dat", "1234567");

    const auto list = listBackups(toUtf8(b));
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].kind, BackupKind::Mirror); // its time is now: the newest
    EXPECT_EQ(list[0].fileCount, 1u);
    EXPECT_EQ(list[0].totalBytes, 7u);
    EXPECT_EQ(list[1].timestamp, "20250314_101500");
    EXPECT_EQ(list[1].kind, BackupKind::Manual);
    EXPECT_EQ(list[2].kind, BackupKind::Launch);
    EXPECT_EQ(list[2].fileCount, 2u);
    EXPECT_EQ(list[2].totalBytes, 8u);
    EXPECT_EQ(list[3].timestamp, "20250313_101500");
    EXPECT_EQ(list[3].fileCount, 0u);
    EXPECT_EQ(list[4].kind, BackupKind::BeforeRestore);

    EXPECT_TRUE(listBackups(toUtf8(root / "missing")).empty());
}
