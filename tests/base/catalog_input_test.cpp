// The catalog is a file anyone can edit: every record is checked before it is believed.

#include "backup_test_support.h"

#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/path_rules.h"

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// Gives the folder's last write time as a raw tick count, the form the second field of a catalog
// line takes in these tests.
std::string folderTime(const std::string &folder)
{
    return std::to_string(fs::last_write_time(u8(folder)).time_since_epoch().count());
}

// Replaces the whole catalog, since writeFile truncates, so each case is read with no line left
// over from the one before.
void writeCatalog(const std::string &backups, const std::string &content)
{
    writeFile(u8(backups) / backup::catalogFileName, content);
}

} // namespace

TEST(CatalogInput, OnlyWellFormedRecordsAreBelieved)
{
    TempFolder root;
    const std::string backups = root / "Backups";
    const std::string copy = paths::join(paths::join(backups, "manual-save"), "20250101_000000_savefile");
    writeFile(u8(copy) / "a.dat", "alpha");
    const std::string key = "manual-save/20250101_000000_savefile";
    const std::string time = folderTime(copy);

    struct Case {
        std::string line;
        bool believed;
    };
    const Case cases[] = {
        { key + "\t" + time + "\t7\t700\t20250101_000000\t", true },
        { key + "\t" + time + "\t7\t700\t../../escaped\t", false },
        { key + "\t" + time + "\t7\t700\t20250101_000000/..\t", false },
        { key + "\t" + time + "\t7\t700\t\t", false },
        { key + "\t" + time + "\t-7\t700\t20250101_000000\t", false },
        { key + "\t" + time + "\t7\t 700\t20250101_000000\t", false },
        { key + "\t" + time + "\t+7\t700\t20250101_000000\t", false },
        { key + "\t" + time + "\t7\t99999999999999999999999\t20250101_000000\t", false },
        { key + "\t" + time + "\t7\t7e2\t20250101_000000\t", false },
        { key + "\t" + time + "x\t7\t700\t20250101_000000\t", false },
        { "manual-save/../manual-save/20250101_000000_savefile\t" + time + "\t7\t700\t20250101_000000\t", false },
        { "../Backups/" + key + "\t" + time + "\t7\t700\t20250101_000000\t", false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        writeCatalog(backups, c.line + "\n");
        const auto record = backup::recordedBackup(backups, copy);
        EXPECT_EQ(record.has_value(), c.believed);
        if (record) {
            EXPECT_EQ(record->files, 7u);
            EXPECT_EQ(record->bytes, 700u);
            EXPECT_EQ(record->timestamp, "20250101_000000");
        }
    }

    // A catalog larger than any real one is not read at all, and the next record replaces it.
    std::string huge = key + "\t" + time + "\t7\t700\t20250101_000000\t\n";
    while (huge.size() <= backup::maxCatalogBytes)
        huge += "junk\tjunk\tjunk\tjunk\tjunk\tjunk\n";
    writeCatalog(backups, huge);
    EXPECT_FALSE(backup::recordedBackup(backups, copy));
    backup::recordBackup(lockedFolder(backups), copy, { 1, 5, "20250101_000000" });
    EXPECT_LT(fs::file_size(u8(backups) / backup::catalogFileName), 200u);
    EXPECT_TRUE(backup::recordedBackup(backups, copy));
}

// Look-ups normalise the path they are asked about, so a stored key with ".." in it would
// never match a row above: these reach the stored key itself, through a copy outside the
// backup folder (whose key leaves it) and through the catalog file as it is written.
TEST(CatalogInput, AKeyLeavingTheBackupFolderIsNeitherWrittenNorBelieved)
{
    TempFolder root;
    const std::string backups = root / "Backups";
    const std::string copy = paths::join(paths::join(backups, "manual-save"), "20250101_000000_savefile");
    const std::string outside = paths::join(root / "Outside", "20250101_000000_savefile");
    writeFile(u8(copy) / "a.dat", "alpha");
    writeFile(u8(outside) / "a.dat", "alpha");
    const fs::path catalog = u8(backups) / backup::catalogFileName;

    backup::recordBackup(lockedFolder(backups), outside, { 7, 700, "20250101_000000" });
    backup::recordBackup(lockedFolder(backups), copy, { 1, 5, "20250101_000000" });
    EXPECT_EQ(readFile(catalog).find(".."), std::string::npos) << readFile(catalog);

    const std::string fields = "\t7\t700\t20250101_000000\t\n";
    writeCatalog(backups,
        "../Outside/20250101_000000_savefile\t" + folderTime(outside) + fields
            + "manual-save/../manual-save/20250101_000000_savefile\t" + folderTime(copy) + fields);
    EXPECT_FALSE(backup::recordedBackup(backups, outside));
    EXPECT_FALSE(backup::recordedBackup(backups, copy));
    // The next write keeps no row it would not believe.
    backup::recordBackup(lockedFolder(backups), copy, { 1, 5, "20250101_000000" });
    EXPECT_EQ(
        readFile(catalog), "manual-save/20250101_000000_savefile\t" + folderTime(copy) + "\t1\t5\t20250101_000000\t\n");
}

// A history name taken from a tampered record never moves the mirror out of the backup folder.
TEST(CatalogInput, ANameThatIsNoCopyNameKeepsNoSnapshot)
{
    TempFolder root;
    const std::string save = root / "Saves", backups = root / "Backups";
    const std::string mirror = paths::join(backups, "current-save");
    writeFile(u8(save) / "a.dat", "one");
    backup::syncCurrentSave(save, mirror);
    // The save now differs from the mirror, so the next sync has an older state it could keep.
    writeFile(u8(save) / "a.dat", "two");
    // Seen from Backups/mirror-history, the first name would land beside Backups and the second
    // directly inside it; "x" stays in place but lacks the form of a copy name.
    for (const char *name : { "../../escaped_savefile", "../20250101_000000_savefile", "x" }) {
        SCOPED_TRACE(name);
        backup::CopyOptions options;
        options.historyName = name;
        const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
        EXPECT_EQ(report.snapshot, "");
    }
    EXPECT_EQ(folderNames(root.path()), (std::vector<std::string> { "Backups", "Saves" }));
    // An exact list also proves that no mirror-history folder was made.
    EXPECT_EQ(folderNames(u8(backups)), (std::vector<std::string> { "current-save" }));
}
