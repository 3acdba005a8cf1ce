// Listings trust what a backup recorded when it was made, and only while it is unchanged.

#include "backup_test_support.h"

#include "base/backup_catalog.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/path_rules.h"
#include "base/verify_record.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(measureBackup(lockedFolder(backups), copy).totalBytes, 11u);
    ASSERT_TRUE(backup::recordedBackup(backups, copy));

    // A record is believed without walking (these figures are not what the folder holds).
    backup::recordBackup(lockedFolder(backups), copy, { 7, 700, "20250101_000000" });
    EXPECT_EQ(measureBackup(lockedFolder(backups), copy).fileCount, 7u);
    const std::vector<BackupEntry> listed = listBackupNames(backups);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].totalBytes, 700u);

    // A backup whose folder changed is walked again. The folder's time is moved by hand: a file
    // system with coarse times may keep it for a new entry made within the same tick.
    const auto folderTime = fs::last_write_time(u8(copy));
    writeFile(u8(copy) / "c.dat", "c");
    fileops::setWriteTime(u8(copy), folderTime + std::chrono::seconds(2));
    EXPECT_FALSE(backup::recordedBackup(backups, copy));
    EXPECT_EQ(measureBackup(lockedFolder(backups), copy).fileCount, 3u);

    // Records never land inside a backup, and one for a backup that is gone is dropped.
    EXPECT_EQ(readTree(u8(copy)).count(backup::catalogFileName), 0u);
    backup::forgetBackup(lockedFolder(backups), copy);
    EXPECT_FALSE(backup::recordedBackup(backups, copy));
}

// A listing walks every backup that has no record, and writes what it found in one catalog
// write, whatever the number of backups: a killed listing leaves the old catalog or the new.
TEST(BackupRecords, AListingWritesItsRecordsOnce)
{
    TempFolder root;
    const std::string backups = root / "Backups";
    constexpr int count = 12;
    for (int i = 0; i < count; ++i) {
        const std::string name = "2025010" + std::to_string(1 + i % 9) + "_0000" + std::to_string(10 + i) + "_savefile";
        writeFile(u8(paths::join(paths::join(backups, i % 2 ? "manual-save" : "first-boot"), name)) / "a.dat",
            std::string(std::size_t(i + 1), 'x'));
    }
    auto list = [&] {
        backup::RecordBatch records(backups);
        std::uint64_t bytes = 0;
        for (const BackupEntry &entry : listBackupNames(backups))
            bytes += measureBackup(entry.path, records).totalBytes;
        saveRecords(lockedFolder(backups), records);
        return bytes;
    };
    const std::uint64_t before = backup::catalogWrites();
    EXPECT_EQ(list(), std::uint64_t(count * (count + 1) / 2));
    EXPECT_EQ(backup::catalogWrites() - before, 1u);
    for (const BackupEntry &entry : listBackupNames(backups))
        EXPECT_TRUE(backup::recordedBackup(backups, entry.path)) << entry.path;
    EXPECT_FALSE(fs::exists(u8(backups) / (std::string(backup::catalogFileName) + ".incomplete")));

    // Listed again, every size comes from the records: nothing to write.
    EXPECT_EQ(list(), std::uint64_t(count * (count + 1) / 2));
    EXPECT_EQ(backup::catalogWrites() - before, 1u);
}

// A verification is believed only for the list it read: checksums recorded anew need a new one.
TEST(BackupRecords, AVerificationHoldsForTheListItRead)
{
    TempFolder root;
    const std::string backups = root / "Backups";
    const std::string copy = paths::join(paths::join(backups, "first-boot"), "20250101_000000_savefile");
    writeFile(u8(copy) / "a.dat", "alpha");
    EXPECT_THROW(backup::recordVerify(lockedFolder(backups), u8(copy), { 100, true }), std::system_error);

    manifest::recordChecksums(lockedFolder(backups), u8(copy), nullptr);
    EXPECT_FALSE(backup::lastVerify(u8(copy)));
    backup::recordVerify(lockedFolder(backups), u8(copy), { 1700000000, true });
    const auto record = backup::lastVerify(u8(copy));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->when, 1700000000);
    EXPECT_TRUE(record->intact);
    EXPECT_EQ(readTree(u8(copy)).size(), 1u); // nothing of it inside the copy

    const auto listTime = fs::last_write_time(manifest::manifestPathOf(u8(copy)));
    manifest::recordChecksums(lockedFolder(backups), u8(copy), nullptr);
    fileops::setWriteTime(manifest::manifestPathOf(u8(copy)), listTime + std::chrono::seconds(2));
    EXPECT_FALSE(backup::lastVerify(u8(copy)));

    // What a damaged reading found comes back with it; a record without it says less.
    for (const long long damagedFiles : { -1LL, 0LL, 3LL }) {
        backup::recordVerify(lockedFolder(backups), u8(copy), { 1700000100, false, damagedFiles });
        const auto damaged = backup::lastVerify(u8(copy));
        ASSERT_TRUE(damaged);
        EXPECT_FALSE(damaged->intact);
        EXPECT_EQ(damaged->damagedFiles, damagedFiles);
    }
    backup::removeVerifyRecord(backup::nativeFileSystem(), u8(copy));
    EXPECT_FALSE(backup::lastVerify(u8(copy)));
}
