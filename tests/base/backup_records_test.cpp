// Listings trust what a backup recorded when it was made, and only while it is unchanged.

#include "backup_test_support.h"

#include "base/backup_catalog.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/path_rules.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

using namespace kestrane;
using namespace kestrane::test;

TEST(BackupRecords, AreWrittenTrustedAndIgnoredOnceStale)
{
    TempFolder root;
    const std::string backups = root / "Backups";
    const std::string copy = paths::join(paths::join(backups, "manual-save"), "20250101_000000_savefile");
    writeFile(u8(copy) / "a.dat", "alpha");
    writeFile(u8(copy) / "b.dat", "bravo!");

    // Without a record the listing walks; the walk records what it found.
    EXPECT_FALSE(backup::recordedBackup(backups, copy));
    EXPECT_EQ(measureBackup(copy).totalBytes, 11u);
    ASSERT_TRUE(backup::recordedBackup(backups, copy));

    // A record is believed without walking (these figures are not what the folder holds).
    backup::recordBackup(backups, copy, { 7, 700, "20250101_000000" });
    EXPECT_EQ(measureBackup(copy).fileCount, 7u);
    const std::vector<BackupEntry> listed = listBackupNames(backups);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].totalBytes, 700u);

    // A backup whose folder changed is walked again.
    const auto folderTime = fs::last_write_time(u8(copy));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    writeFile(u8(copy) / "c.dat", "c");
    if (fs::last_write_time(u8(copy)) == folderTime) {
        std::printf("note: this file system kept the folder's time for a new entry; staleness not checked\n");
    } else {
        EXPECT_FALSE(backup::recordedBackup(backups, copy));
        EXPECT_EQ(measureBackup(copy).fileCount, 3u);
    }

    // Records never land inside a backup, and one for a backup that is gone is dropped.
    EXPECT_EQ(readTree(u8(copy)).count(backup::catalogFileName), 0u);
    backup::forgetBackup(backups, copy);
    EXPECT_FALSE(backup::recordedBackup(backups, copy));
}
