// A copy that lacks entries of the saves says so beside itself, for as long as it exists.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_catalog.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/path_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;
using ::testing::UnorderedElementsAre;

namespace {

// Copies every file of the saves but those named: "busy" ones as in use, "denied" ones
// without permission. Copies from the last mirror always work. A temporary: its options hold
// for the call they are passed to.
struct Failing {
    Failing(const std::string &save, std::vector<std::string> busy, std::vector<std::string> denied)
    {
        files.at(Operation::Copy, FailingFileSystem::everyCall,
            [save, busy, denied](const fs::path &from, const fs::path &) {
                const fs::path inSaves = fs::absolute(from).lexically_relative(fs::absolute(u8(save)));
                const std::string name = !inSaves.empty() && *inSaves.begin() != ".." ? text(from.filename()) : "";
                if (std::find(busy.begin(), busy.end(), name) != busy.end())
                    throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy), "busy");
                if (std::find(denied.begin(), denied.end(), name) != denied.end())
                    throw std::system_error(std::make_error_code(std::errc::permission_denied), "denied");
            });
        options.files = &files;
    }
    FailingFileSystem files;
    backup::CopyOptions options;
};

} // namespace

TEST(IncompleteCopy, ATimestampedCopyThatLacksFilesIsListedAsIncomplete)
{
    struct Case {
        std::vector<std::string> busy, denied;
        std::uint64_t missing;
    };
    const Case cases[] = {
        { {}, {}, 0 },
        { {}, { "b.dat" }, 1 },
        { { "a.dat" }, { "b.dat", "c.dat" }, 3 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.missing);
        TempFolder root;
        const std::string save = root / "Saves", backups = root / "Backups";
        writeFile(u8(save) / "a.dat", "alpha");
        writeFile(u8(save) / "career" / "b.dat", "bravo");
        writeFile(u8(save) / "career" / "c.dat", "charlie");
        const backup::CopyReport report = backup::takeTimestampedCopy(
            save, paths::join(backups, "manual-save"), "20250101_000000", Failing(save, c.busy, c.denied).options);

        const std::vector<BackupEntry> listed = listBackupNames(backups);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].missingCount, c.missing);
        const auto list = backup::readMissingList(report.folder);
        EXPECT_EQ(list.has_value(), c.missing > 0);
        if (c.missing == 3) {
            EXPECT_THAT(listed[0].missing, UnorderedElementsAre("a.dat", "career/b.dat", "career/c.dat"));
        }
        // The list sits beside the copy, never in it (a restore would bring it into the saves).
        EXPECT_EQ(readTree(u8(report.folder)).count("a.dat"), c.busy.empty() ? 1u : 0u);
        for (const auto &[path, content] : readTree(u8(report.folder)))
            EXPECT_EQ(path.find("missing"), std::string::npos) << path;
    }
}

TEST(IncompleteCopy, AMirrorIsIncompleteOnlyWhileItHasNoCopyOfAFile)
{
    TempFolder root;
    const std::string save = root / "Saves", backups = root / "Backups";
    const std::string mirror = paths::join(backups, "current-save");
    writeFile(u8(save) / "a.dat", "alpha");
    writeFile(u8(save) / "new.dat", "new");
    auto missingOfMirror = [&] {
        for (const BackupEntry &entry : listBackupNames(backups))
            if (entry.kind == BackupKind::Mirror)
                return entry.missingCount;
        return std::uint64_t(99);
    };

    // A file the mirror never had a copy of is missing from it.
    backup::syncCurrentSave(save, mirror, Failing(save, {}, { "new.dat" }).options);
    EXPECT_EQ(missingOfMirror(), 1u);
    // Once copied, the mirror is whole again.
    backup::syncCurrentSave(save, mirror);
    EXPECT_EQ(missingOfMirror(), 0u);
    // A file that keeps its previous copy is not missing.
    writeFile(u8(save) / "new.dat", "newer");
    backup::syncCurrentSave(save, mirror, Failing(save, { "new.dat" }, {}).options);
    EXPECT_EQ(missingOfMirror(), 0u);
    EXPECT_EQ(readFile(u8(mirror) / "new.dat"), "new");
}

// A list whose copy never got its name (a kill between the two) is cleared by the repair.
TEST(IncompleteCopy, AListWithoutItsCopyIsALeftover)
{
    TempFolder root;
    const std::string backups = root / "Backups";
    writeFile(u8(backups) / "manual-save" / "20250101_000000_savefile.missing.txt", "a.dat\tbusy\n");
    writeFile(u8(backups) / "manual-save" / "20250101_000001_savefile.missing.txt", "a.dat\tbusy\n");
    writeFile(u8(backups) / "manual-save" / "20250101_000001_savefile" / "b.dat", "kept");
    backup::repairBackupFolder(backups);
    EXPECT_EQ(folderNames(u8(backups) / "manual-save"),
        (std::vector<std::string> { "20250101_000001_savefile", "20250101_000001_savefile.missing.txt" }));
}
