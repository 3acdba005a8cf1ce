/*
 * Tests how a save folder is copied into timestamped folders and kept as a mirror, mostly with
 * real files in a temporary folder. A typical test fills the save folder, runs
 * takeTimestampedCopy, syncCurrentSave or copyDirectory, then compares the tree on disk with an
 * expected map of paths to contents and checks the captured log. The name rules come first because
 * the later tests rely on them to tell finished copies from work folders. Failures are brought
 * about by a file lock, a file system that fails on demand, and a child process killed at chosen
 * steps.
 */
#include "backup_test_support.h"
#include "helpers/kill_point.h"
#include "support/failing_file_system.h"

#include "base/backup_store.h"
#include "base/path_rules.h"
#include "base/timestamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The platform's own separator as a string, for joining paths by hand and for the form of a folder
// path that ends in one.
const std::string sep(1, paths::nativeStyle == paths::Style::Windows ? '\\' : '/');

// Holds the paths and the log capture for one test. Neither the save folder nor the backup folder
// exists at the start, so a test can also begin with the saves missing.
class BackupStoreTest : public ::testing::Test {
protected:
    // The save folder of the worked example: a.dat and career/b.dat.
    void writeProfile()
    {
        writeFile(u8(save) / "a.dat", "alpha");
        writeFile(u8(save) / "career" / "b.dat", "bravo");
    }

    // The same files in the form readTree returns: paths relative to the folder with forward
    // slashes, and "<dir>" as the content of a folder.
    static Tree profileTree() { return { { "a.dat", "alpha" }, { "career", "<dir>" }, { "career/b.dat", "bravo" } }; }

    TempFolder root;
    // Built from root, as is backups below, so root must stay declared first.
    std::string save = root / "Saves/Profile";
    std::string backups = root / "SaveBackups";
    LogLines log;
};

} // namespace

TEST(Timestamp, FormatsLocalTimeToTheSecond)
{
    struct Case {
        LocalDateTime time;
        const char *expected;
    };
    // Month, day and time are padded to two digits but the year is not: year 999 gives a date of
    // seven digits and year 12345 one of nine.
    const Case cases[] = {
        { { 2025, 3, 14, 9, 30, 5 }, "20250314_093005" },
        { { 2025, 1, 2, 3, 4, 5 }, "20250102_030405" },
        { { 1999, 12, 31, 23, 59, 59 }, "19991231_235959" },
        { { 999, 1, 1, 0, 0, 0 }, "9990101_000000" },
        { { 12345, 6, 7, 8, 9, 10 }, "123450607_080910" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(formatTimestamp(c.time), c.expected);
}

TEST(BackupNames, OnlyFinishedCopiesLookFinished)
{
    struct Case {
        const char *name;
        bool finished;
        bool temporary;
    };
    // The two flags are never both set, and a name may have neither, as with "current-save" or a
    // user's own file. The date part may be shorter than eight digits, which matches the unpadded
    // year. Numbered copies start at 2 and have no leading zero, so "-1" and "-02" are refused.
    const Case cases[] = {
        { "20250314_093005_savefile", true, false },
        { "9990101_000000_savefile", true, false },
        { "20250314_093005_savefile.incomplete", false, true },
        { "current-save.incomplete", false, true },
        { "current-save.old", false, true },
        { "current-save", false, false },
        { "20250314_0930_savefile", false, false },
        { "2025031a_093005_savefile", false, false },
        { "_093005_savefile", false, false },
        { "notes.txt", false, false },
        // Later copies of the same second.
        { "20250314_093005_savefile-2", true, false },
        { "20250314_093005_savefile-17", true, false },
        { "20250314_093005_savefile-2.incomplete", false, true },
        { "20250314_093005_savefile-1", false, false },
        { "20250314_093005_savefile-02", false, false },
        { "20250314_093005_savefile-", false, false },
        { "20250314_093005_savefile-x", false, false },
        { "20250314_093005_savefile.missing.txt", false, false },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(backup::isFinishedBackupName(c.name), c.finished) << c.name;
        EXPECT_EQ(backup::isTemporaryBackupName(c.name), c.temporary) << c.name;
    }
    EXPECT_EQ(backup::timestampedFolderName("20250314_093005"), "20250314_093005_savefile");
    // The sequence number is appended only for a later copy; the call above without one gives the
    // plain name.
    EXPECT_EQ(backup::timestampedFolderName("20250314_093005", 3), "20250314_093005_savefile-3");
    const auto parsed = backup::parseBackupName("20250314_093005_savefile-12");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->timestamp, "20250314_093005");
    // Both digits after the hyphen belong to the number, so "-12" reads as 12.
    EXPECT_EQ(parsed->sequence, 12);
}

// The worked example, with and without a trailing separator on the backup folder.
TEST_F(BackupStoreTest, WorkedExampleGivesTheSpecifiedTree)
{
    writeProfile();
    for (const std::string &folder : { backups, backups + sep }) {
        // Clears the result of the previous round; otherwise the second round would find the names
        // taken and make "-2" folders.
        fs::remove_all(u8(backups));
        backup::takeTimestampedCopy(save, paths::join(folder, "first-boot"), "20250314_093005");
        backup::syncCurrentSave(save, paths::join(folder, "current-save"));
        backup::takeTimestampedCopy(save, paths::join(folder, "manual-save"), "20250314_101500");

        const Tree tree = readTree(u8(backups));
        Tree expected = { { "first-boot", "<dir>" }, { "current-save", "<dir>" }, { "manual-save", "<dir>" } };
        // The names end in a slash so that they can be put straight in front of the profile's
        // relative paths.
        for (const char *copy :
            { "first-boot/20250314_093005_savefile/", "current-save/", "manual-save/20250314_101500_savefile/" }) {
            // The timestamped folders need a "<dir>" entry of their own, made by dropping the
            // final slash. current-save already has one from the list above.
            if (std::string(copy).find("_savefile") != std::string::npos)
                expected[std::string(copy).substr(0, std::string(copy).size() - 1)] = "<dir>";
            for (const auto &[path, content] : profileTree())
                expected[copy + path] = content;
        }
        EXPECT_EQ(tree, expected) << folder;
    }
    // An ordinary run logs nothing, so a line in the log means that something was skipped or went
    // wrong.
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(BackupStoreTest, EmptyFoldersAreReproduced)
{
    fs::create_directories(u8(save) / "empty" / "deeper");
    backup::takeTimestampedCopy(save, backups, "20250101_000000");
    backup::syncCurrentSave(save, backups + sep + "current-save");
    const Tree expected = { { "empty", "<dir>" }, { "empty/deeper", "<dir>" } };
    EXPECT_EQ(readTree(u8(backups) / "20250101_000000_savefile"), expected);
    EXPECT_EQ(readTree(u8(backups) / "current-save"), expected);

    // The save folder itself remains, now empty. That gives a finished, empty copy, unlike a save
    // folder that is missing.
    fs::remove_all(u8(save) / "empty");
    backup::takeTimestampedCopy(save, backups, "20250101_000001");
    EXPECT_EQ(readTree(u8(backups) / "20250101_000001_savefile"), Tree {});
}

TEST_F(BackupStoreTest, VanishedSaveFolderCreatesNoCopyAndKeepsTheMirror)
{
    const std::string mirror = backups + sep + "current-save";
    // Without a save folder a timestamped copy is refused with an exception, while a refresh of
    // the mirror just reports the missing source.
    EXPECT_THROW(backup::takeTimestampedCopy(save, backups, "20250101_000000"), backup::BackupFailure);
    EXPECT_TRUE(backup::syncCurrentSave(save, mirror).sourceMissing);
    // The refused copy left neither a finished folder nor a work folder. The refresh did create
    // the mirror, though there was nothing to put in it.
    EXPECT_THAT(folderNames(u8(backups)), ElementsAre("current-save"));
    EXPECT_EQ(readTree(u8(mirror)), Tree {});

    writeProfile();
    backup::syncCurrentSave(save, mirror);
    fs::remove_all(u8(save));
    // The mirror now has content, and a vanished save folder must not empty it: it may be the last
    // whole copy.
    backup::syncCurrentSave(save, mirror);
    EXPECT_EQ(readTree(u8(mirror)), profileTree());
    EXPECT_THAT(log.lines(), ::testing::Contains("Save folder not found, mirror left as it was: " + save));
}

TEST_F(BackupStoreTest, MirrorFollowsTheSaveFolder)
{
    const std::string mirror = backups + sep + "current-save";
    writeProfile();
    // A file that is in the mirror but not in the saves must be gone after a refresh; the mirror
    // is not merged with what it held before.
    writeFile(u8(mirror) / "stray.txt", "not from the save");
    backup::syncCurrentSave(save, mirror);
    EXPECT_EQ(readTree(u8(mirror)), profileTree());

    fs::remove(u8(save) / "a.dat");
    writeFile(u8(save) / "career" / "b.dat", "bravo 2");
    backup::syncCurrentSave(save, mirror);
    // Both a deletion and a changed content are carried over, so the mirror matches the saves as
    // they are now.
    EXPECT_EQ(readTree(u8(mirror)), (Tree { { "career", "<dir>" }, { "career/b.dat", "bravo 2" } }));
    // No work folder or retired mirror stays behind after a normal refresh.
    EXPECT_THAT(folderNames(u8(backups)), ElementsAre("current-save"));
}

TEST_F(BackupStoreTest, NonAsciiNamesRoundTrip)
{
    // Letters beyond ASCII appear in the source path, the target path, file and folder names and
    // the contents, so a conversion through a narrower character set would show at any of these
    // places.
    const std::string source = root / "Usérs/Jürgen/セーブ";
    writeFile(u8(source) / u8("Ärger.dat"), "ä");
    writeFile(u8(source) / u8("профиль") / u8("снимок.dat"), "ж");
    const std::string target = root / "Sïcherung";
    backup::takeTimestampedCopy(source, target, "20250101_000000");
    backup::syncCurrentSave(source, target + sep + "current-save");
    const Tree expected = { { "Ärger.dat", "ä" }, { "профиль", "<dir>" }, { "профиль/снимок.dat", "ж" } };
    EXPECT_EQ(readTree(u8(target) / "20250101_000000_savefile"), expected);
    EXPECT_EQ(readTree(u8(target) / "current-save"), expected);
}

// A file the game holds locked: one log line, everything else copied, and the mirror keeps
// its previous copy. Under Wine the lock is a real share-mode-0 handle.
TEST_F(BackupStoreTest, LockedFileIsSkippedAndTheMirrorKeepsItsPreviousCopy)
{
    const std::string mirror = backups + sep + "current-save";
    writeProfile();
    writeFile(u8(save) / "career" / "locked.dat", "old progress");
    // Run before the lock is taken, so that the mirror has an earlier copy of locked.dat to fall
    // back on.
    backup::syncCurrentSave(save, mirror);

    writeFile(u8(save) / "a.dat", "alpha 2");
    writeFile(u8(save) / "career" / "locked.dat", "new progress");
    // The log names files below the first level by their absolute path, so the expected text is
    // built the same way.
    const std::string lockedPath = text(fs::absolute(u8(save) / "career" / "locked.dat"));
    // Must live until both copies are done, since its options are handed to each of them.
    FileLock lock(u8(lockedPath));
    const auto mirrored = backup::syncCurrentSave(save, mirror, lock.options());
    const auto copied
        = backup::takeTimestampedCopy(save, backups + sep + "manual-save", "20250101_000000", lock.options());

    // One line for each of the two runs; neither fails as a whole because of the locked file.
    EXPECT_THAT(log.lines(), ElementsAre("Skipped locked file: " + lockedPath, "Skipped locked file: " + lockedPath));
    ASSERT_EQ(mirrored.skipped.size(), 1u);
    ASSERT_EQ(copied.skipped.size(), 1u);
    const Tree fresh = { { "a.dat", "alpha 2" }, { "career", "<dir>" }, { "career/b.dat", "bravo" } };
    // The mirror mixes states on purpose: a.dat is already "alpha 2" while locked.dat still holds
    // "old progress". The timestamped copy has no earlier version to draw on and simply lacks the
    // file.
    Tree withPrevious = fresh;
    withPrevious["career/locked.dat"] = "old progress";
    EXPECT_EQ(readTree(u8(mirror)), withPrevious);
    EXPECT_EQ(readTree(u8(backups) / "manual-save" / "20250101_000000_savefile"), fresh);
}

TEST_F(BackupStoreTest, SkippedFilesAreLoggedWithTheirListedPath)
{
    writeFile(u8(save) / "top.dat", "1");
    writeFile(u8(save) / "sub" / "deep.dat", "2");
    // Makes each file copy fail with the "busy" error, which is handled like a locked file. Other
    // operations still work.
    const FailingFileSystem busy(
        Operation::Copy, FailingFileSystem::everyCall, std::make_error_code(std::errc::device_or_resource_busy));
    backup::CopyOptions failing;
    failing.files = &busy;
    backup::copyDirectory(save, backups, failing);
    // The first level carries the path as given, deeper levels the absolute one.
    EXPECT_THAT(log.lines(),
        ::testing::UnorderedElementsAre("Skipped locked file: " + paths::join(save, "top.dat"),
            "Skipped locked file: " + paths::join(text(fs::absolute(u8(save) / "sub")), "deep.dat")));
    // Folders are made by a separate operation, so "sub" arrives although nothing in it could be
    // copied.
    const Tree onlyFolders = { { "sub", "<dir>" } };
    EXPECT_EQ(readTree(u8(backups)), onlyFolders);
}

// Two copies in one second, or a clock set back: the second is a folder of its own that
// holds exactly the saves of its moment, and the finished one is never touched.
TEST_F(BackupStoreTest, ACopyNeverEntersAFinishedFolder)
{
    // What lies in the backup folder before the copy, and the name the new copy must get. The
    // suffix is one above the highest in use, not the first gap: with the plain name and "-3"
    // present the next is "-4".
    struct Case {
        std::vector<std::string> there; // under the parent before the copy ("/" ends a folder)
        const char *made;
    };
    const Case cases[] = {
        { {}, "20250101_000000_savefile" },
        { { "20250101_000000_savefile/" }, "20250101_000000_savefile-2" },
        { { "20250101_000000_savefile/", "20250101_000000_savefile-2/" }, "20250101_000000_savefile-3" },
        // A name freed by a deletion is not taken again: the suffix keeps telling the later copy.
        { { "20250101_000000_savefile/", "20250101_000000_savefile-3/" }, "20250101_000000_savefile-4" },
        { { "20250101_000000_savefile-3/" }, "20250101_000000_savefile-4" },
        { { "20250101_000000_savefile-2.missing.txt", "20250101_000000_savefile-3/" }, "20250101_000000_savefile-4" },
        // A file in the way is no folder to enter either.
        { { "20250101_000000_savefile" }, "20250101_000000_savefile-2" },
        // A list of missing files whose copy never got its name is a leftover, not a copy.
        { { "20250101_000000_savefile.missing.txt" }, "20250101_000000_savefile" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.made);
        fs::remove_all(u8(backups));
        fs::remove_all(u8(save));
        Tree before;
        for (const std::string &name : c.there) {
            if (name.back() == '/') {
                // The older copy has career/b.dat, which the new saves lack. Had the new copy been
                // written into this folder, that file would show up in its tree.
                writeFile(u8(backups) / u8(name) / "a.dat", "older");
                writeFile(u8(backups) / u8(name) / "career" / "b.dat", "deleted since");
            } else {
                writeFile(u8(backups) / u8(name), "not a copy");
            }
        }
        // Notes the finished names that were there before the copy. A plain file can bear such a
        // name as well; its tree is empty, so it is marked "file" and the check below does not
        // look for a.dat in it.
        for (const std::string &name : folderNames(u8(backups)))
            if (backup::isFinishedBackupName(name))
                before[name] = readTree(u8(backups) / name).size() ? "copy" : "file";
        writeFile(u8(save) / "a.dat", "alpha 2");
        writeFile(u8(save) / "career" / "c.dat", "charlie");

        const backup::CopyReport report = backup::takeTimestampedCopy(save, backups, "20250101_000000");
        // The report gives the folder really used as an absolute path, so a caller learns about an
        // added suffix from here.
        EXPECT_EQ(report.folder, paths::join(text(fs::absolute(u8(backups))), c.made));
        const Tree now = { { "a.dat", "alpha 2" }, { "career", "<dir>" }, { "career/c.dat", "charlie" } };
        EXPECT_EQ(readTree(u8(backups) / c.made), now);
        for (const auto &[name, kind] : before) {
            if (kind == "copy") {
                EXPECT_EQ(readFile(u8(backups) / name / "a.dat"), "older") << name;
            }
        }
        // Only the last case puts this file there. Left in place, it would look like the list of
        // files missing from the new copy of the same name.
        EXPECT_FALSE(fs::exists(u8(backups) / "20250101_000000_savefile.missing.txt"));
    }
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(BackupStoreTest, LeftoversOfAnInterruptedRunAreCleanedUp)
{
    writeProfile();
    const fs::path manual = u8(backups) / "manual-save";
    // Three neighbours of the new copy: a work folder to be removed, a finished copy to be kept,
    // and a user's folder that merely ends in ".incomplete". The last must survive because the
    // rest of its name is not that of a backup.
    writeFile(manual / "20240101_000000_savefile.incomplete" / "half.dat", "half");
    writeFile(manual / "20240101_000000_savefile" / "a.dat", "kept");
    writeFile(manual / "notes.incomplete" / "user.txt", "not ours");
    backup::takeTimestampedCopy(save, text(manual), "20250101_000000");
    EXPECT_THAT(
        folderNames(manual), ElementsAre("20240101_000000_savefile", "20250101_000000_savefile", "notes.incomplete"));

    // Killed between the two renames of a swap: only the retired mirror is left.
    const fs::path mirror = u8(backups) / "current-save";
    writeFile(u8(backups) / "current-save.old" / "a.dat", "previous");
    writeFile(u8(backups) / "current-save.incomplete" / "a.dat", "partial");
    // With the saves gone, the mirror can only come from the retired folder, so the check below
    // proves that it was put back rather than copied afresh.
    fs::remove_all(u8(save));
    backup::syncCurrentSave(save, text(mirror));
    // The retired mirror has its proper name again, and the partial one beside it was thrown away.
    EXPECT_THAT(folderNames(u8(backups)), ElementsAre("current-save", "manual-save"));
    EXPECT_EQ(readTree(mirror), (Tree { { "a.dat", "previous" } }));
}

// A save folder that holds the backup folder, or a backup folder inside the save folder:
// the copy never descends into what it writes.
TEST_F(BackupStoreTest, BackupFolderInsideTheSaveFolderIsNotCopied)
{
    writeProfile();
    const std::string inside = paths::join(save, "backups");
    backup::CopyOptions options;
    // Names the whole backup folder and not just the current target, so earlier copies in it do
    // not end up in later ones.
    options.keepOut = { inside };
    backup::takeTimestampedCopy(save, paths::join(inside, "first-boot"), "20250101_000000", options);
    backup::syncCurrentSave(save, paths::join(inside, "current-save"), options);
    backup::takeTimestampedCopy(save, paths::join(inside, "manual-save"), "20250101_000001", options);
    EXPECT_EQ(readTree(u8(inside) / "manual-save" / "20250101_000001_savefile"), profileTree());
    EXPECT_EQ(readTree(u8(inside) / "current-save"), profileTree());
    // The first copy read the saves before it made the backup folder there: the two after it meet it.
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_THAT(log.lines(), ::testing::Each("Skipped backup folder inside the save folder: " + inside));

    // The save folder inside the backup folder, even as the backup folder itself.
    const std::string outer = root / "Outer";
    writeFile(u8(outer) / "slot.dat", "s");
    backup::takeTimestampedCopy(outer, paths::join(outer, "first-boot"), "20250101_000000", { { outer }, {} });
    backup::syncCurrentSave(outer, paths::join(outer, "current-save"), { { outer }, {} });
    // Here the folder to keep out is the save folder itself, which cannot be skipped as a whole.
    // The earlier first-boot copy therefore counts as content and arrives in the mirror, but the
    // mirror being written does not appear inside itself.
    const Tree mirrored = { { "first-boot", "<dir>" }, { "first-boot/20250101_000000_savefile", "<dir>" },
        { "first-boot/20250101_000000_savefile/slot.dat", "s" }, { "slot.dat", "s" } };
    EXPECT_EQ(readTree(u8(outer) / "current-save"), mirrored);
}

TEST_F(BackupStoreTest, LinksAreFollowedButNeverBackIntoTheirOwnPath)
{
    writeProfile();
    const std::string elsewhere = root / "Elsewhere";
    writeFile(u8(elsewhere) / "x.dat", "x");
    std::error_code error;
    createLink(u8(elsewhere), u8(save) / "linked", true, error);
    // Creating links can need special rights on some systems, so a failure of the first one skips
    // the test. Once it has worked, a later failure is an error.
    if (error)
        GTEST_SKIP() << "folder links are not available here: " << error.message();
    // Points at a folder that contains the link itself; following it would descend without end.
    createLink(u8(save), u8(save) / "career" / "loop", true, error);
    ASSERT_FALSE(error);
    // gone.dat is never created, so this link leads nowhere. It must be left out of the copy
    // without stopping it.
    createLink(u8(save) / "gone.dat", u8(save) / "broken.dat", false, error);
    ASSERT_FALSE(error);
    createLink(u8(save) / "a.dat", u8(save) / "alias.dat", false, error);
    ASSERT_FALSE(error);

    backup::takeTimestampedCopy(save, backups, "20250101_000000");
    // Working links show up under their own names with the content of their targets. The loop and
    // the broken link are absent, and just the loop is logged.
    Tree expected = profileTree();
    expected["linked"] = "<dir>";
    expected["linked/x.dat"] = "x";
    expected["alias.dat"] = "alpha";
    EXPECT_EQ(readTree(u8(backups) / "20250101_000000_savefile"), expected);
    EXPECT_THAT(log.lines(),
        ElementsAre("Skipped folder link that leads back into its own path: "
            + paths::join(text(fs::absolute(u8(save) / "career")), "loop")));
}

TEST_F(BackupStoreTest, AFolderThatCannotBeMadeIsReportedAndTheTargetMustExist)
{
    writeProfile();
    // A file where a sub-folder of the copy must go: that entry fails, the rest arrives.
    writeFile(u8(backups) / "career", "in the way");
    // copyDirectory writes straight into the given folder, so the file lying there blocks
    // "career". It is reported once, with no separate entry for the b.dat below it.
    const backup::CopyReport report = backup::copyDirectory(save, backups);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0].source, paths::join(save, "career"));
    EXPECT_EQ(readFile(u8(backups) / "a.dat"), "alpha");
    // A target below a file.
    EXPECT_ANY_THROW(backup::takeTimestampedCopy(save, backups + sep + "career" + sep + "x", "20250101_000000"));
    EXPECT_ANY_THROW(backup::syncCurrentSave(save, backups + sep + "career" + sep + "current-save"));
}

// Killed at named steps of two copies and two refreshes (after a number of files, after
// every rename until the run ends by itself), a backup run leaves no folder with a final name
// that is incomplete, and the mirror is whole; the next run cleans up what was left. Both
// kinds of leftover are seen: a work folder, and finished copies.
TEST_F(BackupStoreTest, KilledRunLeavesOnlyCompleteCopies)
{
    // Four folders of ten files, with sizes from 2000 to 2333 bytes and one letter per folder, so
    // a cut, missing or misplaced file changes the tree.
    Tree source;
    for (int folder = 0; folder < 4; ++folder)
        for (int file = 0; file < 10; ++file) {
            const std::string name = "slot" + std::to_string(folder) + "/f" + std::to_string(file) + ".dat";
            source[name] = std::string(2000 + file * 37, static_cast<char>('a' + folder));
            writeFile(u8(save) / u8(name), source[name]);
        }
    // Read back from disk because the map built above lacks the "<dir>" entries for the slot
    // folders.
    source = readTree(u8(save));
    const fs::path mirror = u8(backups) / "current-save";
    // A whole mirror must exist before the first kill, as the check on it runs in every round.
    backup::syncCurrentSave(save, text(mirror));

    std::vector<std::string> steps;
    // Two copies and two refreshes of 40 files make 160 files. The steps fall within each of the
    // four passes and on their borders, such as 40 and 41.
    for (int file : { 1, 20, 40, 41, 60, 80, 81, 100, 120, 121, 140, 160 })
        steps.push_back("file:" + std::to_string(file));
    const std::size_t fileSteps = steps.size();
    bool sawWorkFolder = false, sawFinished = false, ranToItsEnd = false;
    // The limit of 200 ends the loop should the helper never finish by itself; the check of
    // ranToItsEnd after the loop then fails.
    for (std::size_t index = 0; !ranToItsEnd && index < 200; ++index) {
        // A rename step past the run's last one lets it finish: that ends the walk.
        if (index >= steps.size())
            steps.push_back("rename:" + std::to_string(index - fileSteps + 1));
        // Taken after the push_back above, which may move the elements and would leave an earlier
        // reference dangling.
        const std::string &step = steps[index];
        SCOPED_TRACE(step);
        {
            // Set before the child starts, because a process receives its environment at creation.
            // The block confines the kill setting to this one run.
            ScopedEnvironment kill("KESTRANE_KILL_AT", step);
            ChildProcess child("backup_kill_helper", { save, backups });
            const int status = child.wait();
            // Finishing counts only for rename steps. If the helper ends normally at a file step,
            // the kill did not happen, and the status check below reports it.
            ranToItsEnd = index >= fileSteps && status == 0;
            if (!ranToItsEnd) {
                EXPECT_EQ(status, killpoint::killedStatus);
            }
        }
        const fs::path manual = u8(backups) / "manual-save";
        for (const std::string &name : folderNames(manual)) {
            // A finished name is a promise of full content, so it is compared with the saves at
            // once. Other folders may hold anything, but must be recognisable as temporary.
            if (backup::isFinishedBackupName(name)) {
                EXPECT_EQ(readTree(manual / name), source) << "incomplete " << name;
                sawFinished = true;
            } else {
                EXPECT_TRUE(backup::isTemporaryBackupName(name)) << name;
                sawWorkFolder = true;
            }
        }
        // A swap uses two renames. After a kill between them no current-save exists, and the
        // previous mirror is found whole under its ".old" name.
        const fs::path whole = fs::is_directory(mirror) ? mirror : u8(backups) / "current-save.old";
        EXPECT_EQ(readTree(whole), source) << "mirror";
        // Brings the folder back to a usable state for the next round. Removing the copies
        // afterwards makes sure that the names seen there come from that round's run.
        backup::repairBackupFolder(lockedFolder(backups));
        fs::remove_all(manual);
    }
    // Guards the test itself: without having seen both kinds of leftover, the loop would have
    // proved little.
    EXPECT_TRUE(sawWorkFolder);
    EXPECT_TRUE(sawFinished);
    EXPECT_TRUE(ranToItsEnd);

    backup::syncCurrentSave(save, text(mirror));
    backup::takeTimestampedCopy(save, backups + sep + "manual-save", "20990101_000000");
    EXPECT_EQ(readTree(mirror), source);
    for (const std::string &name : folderNames(u8(backups) / "manual-save"))
        EXPECT_TRUE(backup::isFinishedBackupName(name)) << name;
    // A mirror a kill left aside after its swap is kept in the history, whole.
    const fs::path history = u8(backups) / "mirror-history";
    // Mirrors that were set aside must meet the same rule as other copies: a finished name and the
    // full content.
    for (const std::string &name : folderNames(history)) {
        EXPECT_TRUE(backup::isFinishedBackupName(name)) << name;
        EXPECT_EQ(readTree(history / name), source) << name;
    }
    std::vector<std::string> top = folderNames(u8(backups));
    // Whether a history folder exists depends on where the kills fell, so it is taken out before
    // the exact comparison of what remains.
    std::erase(top, "mirror-history");
    EXPECT_THAT(top, ElementsAre("current-save", "manual-save"));
}
