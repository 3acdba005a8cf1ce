/*
 * Exercises deletion of one backup folder against a small tree of saves, two timestamped backups
 * and a mirror that is built anew for each test. The deletion first renames the backup to a name
 * ending in .incomplete and then removes that tree, so the tests inject a fault into either step
 * and compare the folder names and contents left on disk. Leftovers of an earlier attempt are
 * planted by hand beside the backup.
 */
#include "backup_test_support.h"
#include "base/backup_catalog.h"
#include "base/backup_delete.h"
#include "support/failing_file_system.h"

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;

namespace {

class BackupDeleteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(u8(m_dir / "saves/profile.dat"), "now");
        // The target backup holds a nested folder as well as a file, so deleting it needs a
        // recursive removal.
        writeFile(u8(m_dir / "backups/first-boot/20261216_003712_savefile/profile.dat"), "launch");
        writeFile(u8(m_dir / "backups/first-boot/20261216_003712_savefile/career/a.dat"), "a");
        writeFile(u8(m_dir / "backups/first-boot/20261215_090000_savefile/profile.dat"), "older");
        writeFile(u8(m_dir / "backups/current-save/profile.dat"), "mirror");
    }
    // Returned as a string without a trailing slash, so that appending a suffix names a sibling of
    // the backup and not something inside it.
    std::string launch() const { return m_dir / "backups/first-boot/20261216_003712_savefile"; }

    TempFolder m_dir;
};

} // namespace

TEST_F(BackupDeleteTest, RemovesTheBackupAndNothingBeside)
{
    deleteUnderLock(launch());
    EXPECT_EQ(folderNames(u8(m_dir / "backups/first-boot")), std::vector<std::string> { "20261215_090000_savefile" });
    deleteUnderLock(m_dir / "backups/current-save");
    EXPECT_EQ(folderNames(u8(m_dir / "backups")), (std::vector<std::string> { "first-boot" }));
    EXPECT_EQ(readFile(u8(m_dir / "saves/profile.dat")), "now");
}

TEST_F(BackupDeleteTest, RefusesEveryFolderThatIsNoBackup)
{
    for (const std::string relative : { "saves", "backups", "backups/first-boot", "backups/first-boot/" })
        EXPECT_THROW(deleteUnderLock(m_dir / relative), std::invalid_argument) << relative;
    // This path has the shape of a backup but SetUp never creates it, so the expected error is a
    // BackupFailure and not the invalid_argument given for folders of the wrong kind.
    EXPECT_THROW(deleteUnderLock(m_dir / "backups/manual-save/20261216_010000_savefile"), backup::BackupFailure);
    EXPECT_EQ(readTree(u8(m_dir / "saves")).size(), 1u);
    EXPECT_EQ(folderNames(u8(m_dir / "backups/first-boot")).size(), 2u);
}

TEST_F(BackupDeleteTest, ARemovalStoppedPartWayLeavesOnlyAWorkNameThatTheNextCopyClears)
{
    // The removal dies after the rename: what is left is no longer listed as a backup.
    const FailingFileSystem failing(Operation::RemoveTree, 1, std::make_error_code(std::errc::io_error));
    EXPECT_THROW(deleteUnderLock(launch(), failing), backup::BackupFailure);
    EXPECT_EQ(folderNames(u8(m_dir / "backups/first-boot")),
        (std::vector<std::string> { "20261215_090000_savefile", "20261216_003712_savefile.incomplete" }));
    // Listed paths are compared as text, so the separators must be the platform's own; with
    // forward slashes left in on Windows the check could pass without proving anything.
    for (const BackupEntry &entry : listBackups(m_dir / "backups"))
        EXPECT_NE(entry.path, text(u8(launch()).make_preferred()));

    // The new copy has another timestamp than the leftover, 020000 against 003712, so the clearing
    // cannot depend on the two names matching.
    backup::takeTimestampedCopy(m_dir / "saves", m_dir / "backups/first-boot", "20261216_020000");
    EXPECT_EQ(folderNames(u8(m_dir / "backups/first-boot")),
        (std::vector<std::string> { "20261215_090000_savefile", "20261216_020000_savefile" }));
}

TEST_F(BackupDeleteTest, ARenameThatFailsKeepsTheBackupWhole)
{
    const Tree before = readTree(u8(launch()));
    const FailingFileSystem failing(Operation::Rename, 1, std::make_error_code(std::errc::permission_denied));
    try {
        deleteUnderLock(launch(), failing);
        ADD_FAILURE() << "deleted";
    } catch (const backup::BackupFailure &failure) {
        // A sentence for the player, not the rename's own text.
        EXPECT_EQ(failure.reason(), backup::BackupFailure::Reason::NotAllowed);
        // rfind with position 0 matches only at the start, so this tests the message's prefix and
        // leaves the text in the brackets open.
        EXPECT_EQ(std::string(failure.what()).rfind("The backup was not deleted (", 0), 0u) << failure.what();
    }
    EXPECT_EQ(readTree(u8(launch())), before);
}

TEST_F(BackupDeleteTest, AWorkNameLeftBeforeIsClearedFirst)
{
    // Occupies the very name the deletion renames to, with a file inside it.
    writeFile(u8(launch() + ".incomplete/stale.dat"), "stale");
    deleteUnderLock(launch());
    EXPECT_EQ(folderNames(u8(m_dir / "backups/first-boot")), std::vector<std::string> { "20261215_090000_savefile" });
}

// The list of what an incomplete copy lacks goes with the copy, and never outlives it.
TEST_F(BackupDeleteTest, TheListOfMissingFilesGoesWithTheCopy)
{
    writeFile(u8(launch() + ".missing.txt"), "career/x.dat\tno permission\n");
    deleteUnderLock(launch());
    EXPECT_EQ(folderNames(u8(m_dir / "backups/first-boot")), std::vector<std::string> { "20261215_090000_savefile" });
}
