// Every copy knows its content: the checksum lists the copies write beside themselves.

#include "backup_test_support.h"

#include "base/backup_delete.h"
#include "base/backup_manifest.h"
#include "base/backup_store.h"
#include "base/path_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;
using manifest::DamageKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Every name in a folder, checksum lists included (folderNames leaves them out).
std::vector<std::string> allNames(const fs::path &folder)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder))
        for (const auto &entry : fs::directory_iterator(folder))
            names.push_back(text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

class BackupChecksumsTest : public ::testing::Test {
protected:
    TempFolder root;
    std::string save = root / "Saves";
    std::string backups = root / "Backups";
    std::string mirror = paths::join(backups, "current-save");
    std::string history = paths::join(backups, "mirror-history");
    LogLines log;

    void makeSaves()
    {
        writeFile(u8(save) / "career.dat", "lap times");
        writeFile(u8(save) / "garage" / "car1.dat", std::string(200000, 'c'));
        writeFile(u8(save) / "profile" / "name with spaces.ini", "[player]\n");
    }

    static manifest::VerifyReport verifyWithItsList(const fs::path &backup)
    {
        const auto entries = manifest::readFor(backup);
        EXPECT_TRUE(entries.has_value()) << text(backup);
        return manifest::verify(backup, entries.value_or(manifest::Entries {}));
    }
};

} // namespace

TEST_F(BackupChecksumsTest, ATimestampedCopyKeepsItsChecksumsBesideIt)
{
    makeSaves();
    const std::string parent = paths::join(backups, "manual-save");
    backup::takeTimestampedCopy(save, parent, "20250101_100000");
    const fs::path copy = u8(parent) / "20250101_100000_savefile";

    EXPECT_THAT(allNames(u8(parent)), ElementsAre("20250101_100000_savefile", "20250101_100000_savefile.xxh128"));
    EXPECT_EQ(manifest::readFor(copy), manifest::record(copy));
    EXPECT_TRUE(verifyWithItsList(copy).isIntact());

    // A second copy in the same second is a backup of its own, with its own list; the first keeps its list.
    writeFile(u8(save) / "garage" / "car2.dat", "new car");
    backup::takeTimestampedCopy(save, parent, "20250101_100000");
    const fs::path second = u8(parent) / "20250101_100000_savefile-2";
    EXPECT_EQ(manifest::readFor(second)->size(), 4u);
    EXPECT_TRUE(verifyWithItsList(second).isIntact());
    EXPECT_EQ(manifest::readFor(copy)->size(), 3u);
    EXPECT_TRUE(verifyWithItsList(copy).isIntact());

    // Deleting a backup takes its list along.
    deleteUnderLock(text(copy));
    deleteUnderLock(text(second));
    EXPECT_THAT(allNames(u8(parent)), ::testing::IsEmpty());
}

#ifndef _WIN32
// The list is in the form the standard tool reads (scripts/install-deps.sh --test installs it).
TEST_F(BackupChecksumsTest, XxhsumReadsTheList)
{
    if (std::system("command -v xxh128sum >/dev/null") != 0)
        GTEST_SKIP() << "xxh128sum is not installed (Debian's xxhash package)";
    makeSaves();
    const std::string parent = paths::join(backups, "manual-save");
    backup::takeTimestampedCopy(save, parent, "20250101_100000");
    const std::string command = "cd '" + text(u8(parent) / "20250101_100000_savefile")
        + "' && xxh128sum --strict -c ../20250101_100000_savefile.xxh128 >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
}
#endif

TEST_F(BackupChecksumsTest, AFailedCopyLeavesNoList)
{
    makeSaves();
    const std::string parent = paths::join(backups, "manual-save");
    const FailingFileSystem full(Operation::Copy, 2, std::make_error_code(std::errc::no_space_on_device));
    backup::CopyOptions options;
    options.files = &full;
    EXPECT_THROW(backup::takeTimestampedCopy(save, parent, "20250101_100000", options), backup::BackupFailure);
    EXPECT_THAT(allNames(u8(parent)), ::testing::IsEmpty());
}

TEST_F(BackupChecksumsTest, MirrorRefreshesAndTheirSnapshotsKeepTheirLists)
{
    makeSaves();
    backup::syncCurrentSave(save, mirror);
    EXPECT_TRUE(verifyWithItsList(u8(mirror)).isIntact());
    const manifest::Entries first = *manifest::readFor(u8(mirror));

    writeFile(u8(save) / "career.dat", "better lap times");
    backup::CopyOptions options;
    options.linkUnchanged = true;
    options.historyName = "20250101_100000_savefile";
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
    EXPECT_EQ(report.linkedFiles, 2u);

    const fs::path snapshot = u8(history) / "20250101_100000_savefile";
    EXPECT_EQ(manifest::readFor(snapshot), first);
    EXPECT_TRUE(verifyWithItsList(snapshot).isIntact());
    EXPECT_TRUE(verifyWithItsList(u8(mirror)).isIntact());
    EXPECT_EQ(manifest::readFor(u8(mirror)), manifest::record(u8(mirror)));
    EXPECT_THAT(allNames(u8(backups)), ElementsAre("current-save", "current-save.xxh128", "mirror-history"));
}

TEST_F(BackupChecksumsTest, ADamagedFileSharedByMirrorAndSnapshotIsFoundInBoth)
{
    makeSaves();
    backup::syncCurrentSave(save, mirror);

    // The drive rots a byte of the mirror's copy; size and time stay, so the next refresh
    // links the rotten file and takes the checksum recorded when it was good.
    const fs::path rotten = u8(mirror) / "garage" / "car1.dat";
    const auto time = fs::last_write_time(rotten);
    std::string content = readFile(rotten);
    content[1000] = 'X';
    writeFile(rotten, content);
    fs::last_write_time(rotten, time);

    backup::CopyOptions options;
    options.linkUnchanged = true;
    options.historyName = "20250101_100000_savefile";
    backup::syncCurrentSave(save, mirror, options);

    const fs::path snapshot = u8(history) / "20250101_100000_savefile";
    const manifest::Damage damage { "garage/car1.dat", DamageKind::Changed };
    EXPECT_THAT(verifyWithItsList(snapshot).damage, ElementsAre(damage));
    // Where the file system kept the written time to the tick, the rotten file was linked
    // and is found in the mirror as well; elsewhere the mirror got a fresh, good copy.
    if (fileops::folderId(snapshot / "garage" / "car1.dat") == fileops::folderId(rotten))
        EXPECT_THAT(verifyWithItsList(u8(mirror)).damage, ElementsAre(damage));
    else
        EXPECT_TRUE(verifyWithItsList(u8(mirror)).isIntact());
}

TEST_F(BackupChecksumsTest, AFailedRefreshKeepsTheMirrorAndItsList)
{
    makeSaves();
    backup::syncCurrentSave(save, mirror);
    const auto before = manifest::readFor(u8(mirror));

    writeFile(u8(save) / "career.dat", "changed");
    const FailingFileSystem full(
        Operation::Copy, FailingFileSystem::everyCall, std::make_error_code(std::errc::no_space_on_device));
    backup::CopyOptions options;
    options.files = &full;
    EXPECT_THROW(backup::syncCurrentSave(save, mirror, options), backup::BackupFailure);
    EXPECT_EQ(manifest::readFor(u8(mirror)), before);
    EXPECT_TRUE(verifyWithItsList(u8(mirror)).isIntact());
}

TEST_F(BackupChecksumsTest, AListLeftByAKillBetweenTheSwapsRenamesGoesBackWithItsMirror)
{
    makeSaves();
    backup::syncCurrentSave(save, mirror);
    // Killed between renaming the mirror (and its list) aside and renaming the new one in.
    fs::rename(u8(mirror), u8(mirror + ".old"));
    fs::rename(u8(mirror + ".xxh128"), u8(mirror + ".old.xxh128"));
    backup::syncCurrentSave(save, mirror);
    EXPECT_TRUE(verifyWithItsList(u8(mirror)).isIntact());
    EXPECT_THAT(allNames(u8(backups)), ElementsAre("current-save", "current-save.xxh128"));
}

#ifndef _WIN32
// Names a POSIX drive allows and a list line could break: a line break (written in the
// escaped form of GNU coreutils' tools), a backslash (kept plain, which every xxh128sum
// reads), and an empty folder (a comment line the tools pass over).
class OddNamesTest : public BackupChecksumsTest {
protected:
    fs::path copy = u8(paths::join(backups, "manual-save")) / "20250101_100000_savefile";
    fs::path list = manifest::manifestPathOf(copy);

    void SetUp() override
    {
        makeSaves();
        writeFile(u8(save) / "odd\nname.dat", "newline");
        writeFile(u8(save) / "back\\slash.dat", "backslash");
        writeFile(u8(save) / "car\rriage\\and\nbreak" / "inner.dat", "all three");
        fs::create_directories(u8(save) / "empty\nfolder");
        backup::takeTimestampedCopy(save, paths::join(backups, "manual-save"), "20250101_100000");
    }
};

TEST_F(OddNamesTest, AreListedInTheStandardFormAndVerify)
{
    const auto listed = manifest::readFor(copy);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, manifest::record(copy));
    EXPECT_EQ(listed->size(), 7u);
    EXPECT_EQ(manifest::checkBackup(copy).summary(), "Verified");
    const std::string content = readFile(list);
    const std::string sum = manifest::hashFile(copy / "odd\nname.dat").hex();
    EXPECT_THAT(content, HasSubstr("\n\\" + sum + "  odd\\nname.dat\n"));
    EXPECT_THAT(content, HasSubstr(manifest::hashFile(copy / "back\\slash.dat").hex() + "  back\\slash.dat\n"));
    EXPECT_THAT(content,
        HasSubstr("\\" + manifest::hashFile(copy / "car\rriage\\and\nbreak" / "inner.dat").hex()
            + "  car\\rriage\\\\and\\nbreak/inner.dat\n"));
    EXPECT_THAT(content, HasSubstr("\n# empty folder: empty\\nfolder\n"));

    // GNU coreutils escapes the same names the same way.
    const auto coreutils = commandOutput("cd '" + text(copy) + "' && sha256sum -- odd*name.dat car*break/inner.dat");
    ASSERT_TRUE(coreutils.has_value());
    EXPECT_THAT(*coreutils, HasSubstr("  odd\\nname.dat\n"));
    EXPECT_THAT(*coreutils, HasSubstr("  car\\rriage\\\\and\\nbreak/inner.dat\n"));
}

TEST_F(OddNamesTest, AreReadByXxh128sum)
{
    if (std::system("command -v xxh128sum >/dev/null") != 0)
        GTEST_SKIP() << "xxh128sum is not installed (Debian package xxhash): the list was not checked with it";
    const std::string check = "cd '" + text(copy) + "' && xxh128sum -c --quiet '" + text(list) + "' >/dev/null 2>&1";
    // xxhsum before 0.8.2 knows no escaped names; it still reads every plain line.
    const fs::path probe = root.path() / "probe";
    writeFile(probe / "a\nb", "x");
    writeFile(root.path() / "probe.xxh128", "\\" + manifest::hashFile(probe / "a\nb").hex() + "  a\\nb\n");
    if (std::system(("cd '" + text(probe) + "' && xxh128sum -c --quiet ../probe.xxh128 >/dev/null 2>&1").c_str())
        != 0) {
        const std::string plainOnly = "cd '" + text(copy) + "' && grep -v '^\\\\' '" + text(list)
            + "' | xxh128sum -c --quiet - >/dev/null 2>&1";
        EXPECT_EQ(std::system(plainOnly.c_str()), 0);
        GTEST_SKIP() << "this xxh128sum reads no escaped names (0.8.2 and later do): only the plain lines were "
                        "checked with it";
    }
    EXPECT_EQ(std::system(check.c_str()), 0);
}
#endif
