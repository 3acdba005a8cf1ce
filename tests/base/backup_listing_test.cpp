/*
 * Checks that listing backups by name alone gives the same entries in the same order as the full
 * listing, and that measuring an entry afterwards gives the file count and bytes the full listing
 * holds.
 */
#include "backup_test_support.h"
#include "base/backup_catalog.h"

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

TEST(BackupListing, NamesComeWithoutWalkingAndSizesMatchTheFullListing)
{
    TempFolder dir;
    writeFile(u8(dir / "b/first-boot/20261216_003712_savefile/profile.dat"), "launch");
    writeFile(u8(dir / "b/first-boot/20261216_003712_savefile/career/a.dat"), "aa");
    writeFile(u8(dir / "b/first-boot/20261216_010000_savefile.incomplete/x.dat"), "half");
    writeFile(u8(dir / "b/manual-save/20261215_090000_savefile/profile.dat"), "manual!");
    writeFile(u8(dir / "b/current-save/profile.dat"), "mirror");

    const std::vector<BackupEntry> full = listBackups(dir / "b");
    const std::vector<BackupEntry> names = listBackupNames(dir / "b");
    ASSERT_EQ(names.size(), full.size());
    // Five files make three entries: the first two share one backup folder, and the .incomplete
    // folder is left out of both listings.
    ASSERT_EQ(names.size(), 3u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i].path, full[i].path);
        EXPECT_EQ(names[i].kind, full[i].kind);
        EXPECT_EQ(names[i].timestamp, full[i].timestamp);
        if (names[i].kind != BackupKind::Mirror) {
            EXPECT_EQ(names[i].fileCount, 0u) << names[i].path;
        }
        const BackupSize size = measureBackup(lockedFolder(dir / "b"), names[i].path);
        EXPECT_EQ(size.fileCount, full[i].fileCount) << names[i].path;
        EXPECT_EQ(size.totalBytes, full[i].totalBytes) << names[i].path;
    }
    // "launch" and "aa" give 6 + 2 = 8 bytes, so the career sub-folder is counted too.
    EXPECT_EQ(measureBackup(lockedFolder(dir / "b"), dir / "b/first-boot/20261216_003712_savefile").totalBytes, 8u);
    // A folder that does not exist measures as zero files instead of throwing.
    EXPECT_EQ(measureBackup(lockedFolder(dir / "b"), dir / "b/nothing-here").fileCount, 0u);
}
