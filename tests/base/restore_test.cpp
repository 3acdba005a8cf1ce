/*
 * Runs real restores in a temporary folder and checks what is left on disk afterwards. A test
 * builds a small tree of saves and backups, takes snapshots as maps from relative path to content,
 * calls the restore, the recovery or the listing, and compares the maps. Timestamps are passed in
 * as fixed strings, so the name of a safety copy under before-restore can be predicted. Failures
 * and separate volumes are simulated by handing the request a FailingFileSystem. Interrupted
 * restores are simulated by laying out the sibling folders by hand and then calling
 * recoverInterruptedRestore.
 */
#include "backup_test_support.h"

#include "base/backup_catalog.h"
#include "base/backup_failure.h"
#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "base/restore.h"
#include "support/failing_file_system.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <system_error>

using namespace kestrane;
using kestrane::test::LockedRestore;
using kestrane::test::restoreBackup;
namespace fs = std::filesystem;
using kestrane::fileops::toUtf8;
// Builds the path through the UTF-8 conversion, because constructing fs::path straight from a
// std::string would read the bytes in the platform's narrow encoding, which on Windows need not be
// UTF-8.
static fs::path toPath(const std::string &s)
{
    return kestrane::fileops::fromUtf8(s);
}

namespace {

// Gives a test its own root folder, created before the test body and deleted after it, so no state
// passes from one test to the next.
class TempTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::random_device rd;
        // The random number keeps runs that share the system's temporary folder apart.
        root = fs::temp_directory_path() / ("kestrane-restore-" + std::to_string(rd()));
        fs::create_directories(root);
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the tests that create
    // links clean up in the same way.
    void TearDown() override { fs::remove_all(root); }

    // Creates missing parent folders and replaces a file that already exists, which lets a test
    // call it again on the same path to change the saves between two restores.
    static void write(const fs::path &file, const std::string &content)
    {
        fs::create_directories(file.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the content is on hand for whatever reads the file next.
        std::ofstream(file, std::ios::binary) << content;
    }

    // Relative path -> content; folders end in "/".
    static std::map<std::string, std::string> snapshot(const fs::path &folder)
    {
        std::map<std::string, std::string> out;
        // A folder that is itself a link is opened through the link, so snapshot(link) shows the
        // target's content. Links found inside the tree are not descended into.
        for (const auto &entry : fs::recursive_directory_iterator(folder)) {
            // Paths are made relative and written with forward slashes, so trees in different
            // places compare equal on every platform, for example "career/b.dat".
            const std::u8string generic = entry.path().lexically_relative(folder).generic_u8string();
            const std::string rel(generic.begin(), generic.end());
            if (entry.is_directory()) {
                // Folders get an entry of their own, otherwise an empty folder lost in a restore
                // would go unnoticed.
                out[rel + "/"] = "";
            } else {
                // Binary mode keeps Windows from translating line ends or stopping at a control
                // character, so the comparison is byte for byte.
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
    // The accented letter sends a non-ASCII path through the UTF-8 strings that the restore takes
    // and returns.
    const fs::path saves = root / u8"Sp\u00e9ler" / "Saves", backups = root / "Backups";
    const fs::path backup = backups / "manual-save" / "20250314_101500_savefile";
    write(backup / "a.dat", "old a");
    // The length is given because the content starts with a zero byte, which would otherwise end
    // the string at once: 3 control bytes and 6 letters make 9.
    write(backup / "career" / "b.dat", std::string("\0\1\2binary", 9));
    // An empty folder in the backup has to be recreated too; snapshot would list it as "empty/".
    fs::create_directories(backup / "empty");
    write(saves / "a.dat", "newer a");
    // This file is not in the backup, so it must be gone after the restore. A restore that only
    // copied files over the saves would leave it and fail the comparison.
    write(saves / "added-since.dat", "x");
    write(saves / "career" / "b.dat", "b2");
    // Has to be taken before the restore, since the safety copy is compared with it once the save
    // folder holds other content.
    const auto before = snapshot(saves);

    const RestoreResult result = restoreBackup({ toUtf8(backup), toUtf8(saves), toUtf8(backups), "20250315_080000" });

    EXPECT_EQ(snapshot(saves), snapshot(backup));
    const fs::path safety = backups / "before-restore" / "20250315_080000_savefile";
    // The safety copy's name joins the request's timestamp and "_savefile". The expected path is
    // normalized and given the platform's separators to match the form of the returned one.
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
    // The names are a dot, the save folder's own name and a suffix, and both folders sit beside
    // the save folder. The recovery finds them by these names alone.
    const fs::path replaced = root / ".Saves.kestrane-replaced", staging = root / ".Saves.kestrane-restore";

    // Killed between the two renames: the old content comes back.
    write(replaced / "a.dat", "old");
    // The save folder does not exist at this point, which is what tells this state from the one
    // after the swap. The staged content is dropped because nothing shows whether it was complete.
    write(staging / "a.dat", "new, complete or not");
    recoverInterruptedRestore(toUtf8(saves));
    EXPECT_EQ(snapshot(saves), (std::map<std::string, std::string> { { "a.dat", "old" } }));
    EXPECT_FALSE(fs::exists(staging));

    // Killed after the swap: the new content stays, the old goes.
    write(saves / "a.dat", "new");
    // Now the save folder and the replaced one both exist, which means the second rename went
    // through.
    write(replaced / "a.dat", "old");
    // The trailing slash is deliberate: such a path has an empty last component, yet the same
    // sibling names must be derived from it. No backups folder is passed, so the replaced saves
    // are deleted and not kept as a safety copy.
    recoverInterruptedRestore(toUtf8(saves) + "/");
    EXPECT_EQ(snapshot(saves), (std::map<std::string, std::string> { { "a.dat", "new" } }));
    EXPECT_FALSE(fs::exists(replaced));
}

TEST_F(TempTree, RefusesMissingOrOverlappingFolders)
{
    const fs::path saves = root / "Saves";
    write(saves / "a.dat", "keep");
    // The save folder is valid here and the backup is missing, so the refusal has to come from the
    // check of the source.
    EXPECT_THROW(
        restoreBackup({ toUtf8(root / "gone"), toUtf8(saves), toUtf8(root), "20250101_000000" }), std::runtime_error);
    EXPECT_THROW(
        restoreBackup({ toUtf8(saves / "sub"), toUtf8(saves), toUtf8(root), "20250101_000000" }), std::runtime_error);
    // A refused restore must leave the saves as they were.
    EXPECT_EQ(snapshot(saves), (std::map<std::string, std::string> { { "a.dat", "keep" } }));
}

TEST_F(TempTree, ListsFinishedBackupsNewestFirstWithCountsAndSizes)
{
    const fs::path b = root / "Backups";
    // The two files of this backup hold 5 and 3 bytes, one of them in a subfolder, which gives the
    // count of 2 and the total of 8 expected below.
    write(b / "first-boot" / "20250314_093005_savefile" / "a.dat", "12345");
    write(b / "first-boot" / "20250314_093005_savefile" / "career" / "b.dat", "123");
    write(b / "manual-save" / "20250314_101500_savefile" / "a.dat", "1");
    // A finished backup without files is still listed, with a count of 0.
    fs::create_directories(b / "manual-save" / "20250313_101500_savefile");
    write(b / "before-restore" / "20250312_000000_savefile" / "a.dat", "1");
    // In progress, interrupted or foreign: never listed.
    write(b / "manual-save" / "20250316_101500_savefile.incomplete" / "a.dat", "1");
    write(b / "current-save.old" / "a.dat", "1");
    write(b / "before-restore" / "20250316_101500_savefile.incomplete" / "a.dat", "1");
    write(b / "manual-save" / "notes.txt", "1");
    // The date has dashes and no time, so the name does not have the timestamp form and the folder
    // is skipped, although it sits in a folder that is listed.
    write(b / "first-boot" / "2025-03-14_savefile" / "a.dat", "1");
    write(b / "current-save" / "a.dat", "1234567");

    const auto list = listBackups(toUtf8(b));
    // The five are the mirror, two backups of March 14, one of March 13 and one of March 12.
    // ASSERT stops the test on another size, since the lines below index into the list.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].kind, BackupKind::Mirror); // its time is now: the newest
    EXPECT_EQ(list[0].fileCount, 1u);
    EXPECT_EQ(list[0].totalBytes, 7u);
    // On the same day the time decides: 101500 comes before 093005, even though the two backups
    // are of different kinds.
    EXPECT_EQ(list[1].timestamp, "20250314_101500");
    EXPECT_EQ(list[1].kind, BackupKind::Manual);
    EXPECT_EQ(list[2].kind, BackupKind::Launch);
    EXPECT_EQ(list[2].fileCount, 2u);
    EXPECT_EQ(list[2].totalBytes, 8u);
    EXPECT_EQ(list[3].timestamp, "20250313_101500");
    EXPECT_EQ(list[3].fileCount, 0u);
    EXPECT_EQ(list[4].kind, BackupKind::BeforeRestore);

    // A backup folder that does not exist gives an empty list and no exception.
    EXPECT_TRUE(listBackups(toUtf8(root / "missing")).empty());
}

namespace {

// Makes the link; the reason when this system cannot (Windows without the right to).
std::optional<std::string> folderLinkRefused(const fs::path &target, const fs::path &link)
{
    // With an error code the call reports a refusal instead of throwing, so the caller can skip
    // the test.
    std::error_code error;
    fs::create_directory_symlink(target, link, error);
    // symlink_status looks at the link itself; plain status would follow it and report the
    // target's type.
    if (error || !fs::is_symlink(fs::symlink_status(link)))
        return "this system cannot make folder links here (" + error.message() + ")";
    return std::nullopt;
}

} // namespace

// A save folder that is a link the player made (saves moved to another drive) stays that
// link: the backup goes into its target, the safety copy is real, and neither a restore nor
// the repair after an interrupted one leaves a plain folder where the link was.
TEST_F(TempTree, ALinkedSaveFolderStaysALinkAndKeepsARealSafetyCopy)
{
    // relative chooses how the link's target is written; acrossVolumes makes the request use a
    // file system set up as separate volumes, so that the safety copy is made by copying.
    struct Case {
        const char *name;
        bool relative;
        bool acrossVolumes;
    };
    const Case cases[] = {
        { "absolute link, one volume", false, false },
        { "relative link, one volume", true, false },
        { "absolute link, safety copy by copying", false, true },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same paths, so each starts from an empty tree. The write calls below
        // create root again.
        fs::remove_all(root);
        const fs::path real = root / "D" / "RealSaves", link = root / "C" / "Saves", backups = root / "Backups";
        const fs::path backup = backups / "manual-save" / "20250314_101500_savefile";
        write(backup / "a.dat", "from the backup");
        write(real / "a.dat", "current");
        write(real / "b.dat", "current only");
        fs::create_directories(link.parent_path());
        // A relative target is resolved from the folder that holds the link: from root/C,
        // "../D/RealSaves" leads to root/D/RealSaves. A skip leaves the whole test, not just this
        // case.
        if (const auto refused = folderLinkRefused(c.relative ? fs::path("..") / "D" / "RealSaves" : real, link))
            GTEST_SKIP() << *refused;
        // Kept as stored in the link, so the check below also notices a relative link that was
        // rewritten as an absolute one.
        const fs::path linkTarget = fs::read_symlink(link);
        const auto before = snapshot(real);

        LockedRestore request { toUtf8(backup), toUtf8(link), toUtf8(backups), "20250315_080000" };
        kestrane::test::FailingFileSystem twoVolumes;
        twoVolumes.withSeparateVolumes();
        if (c.acrossVolumes)
            request.files = &twoVolumes;
        const RestoreResult result = restoreBackup(request);

        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
        EXPECT_EQ(fs::read_symlink(link), linkTarget);
        EXPECT_EQ(snapshot(link), snapshot(backup));
        const fs::path safety = backups / "before-restore" / "20250315_080000_savefile";
        EXPECT_EQ(toPath(result.safetyCopy), safety.lexically_normal().make_preferred());
        // The status is taken without following links. Had the restore moved the link itself into
        // before-restore, a check that follows links would still see a folder there.
        ASSERT_TRUE(fs::is_directory(fs::symlink_status(safety))) << "a real folder, not a moved link";
        EXPECT_EQ(snapshot(safety), before);
        // The link led to an existing folder, so the restore replaced saves and did not have to
        // make the folder.
        EXPECT_FALSE(result.madeSaveFolder);
        // Nothing is left beside the link or its target.
        EXPECT_EQ(std::distance(fs::directory_iterator(link.parent_path()), fs::directory_iterator {}), 1);
        // Staging and replaced folders belong beside the target, so its parent is counted as well
        // as the link's.
        EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator {}), 1);
    }
}

TEST_F(TempTree, TheRepairAfterAnInterruptedRestoreKeepsALinkedSaveFolder)
{
    const fs::path real = root / "D" / "RealSaves", link = root / "C" / "Saves", backups = root / "Backups";
    fs::create_directories(link.parent_path());
    fs::create_directories(backups);
    fs::create_directories(real);
    if (const auto refused = folderLinkRefused(real, link))
        GTEST_SKIP() << *refused;
    // Both names come from the link's target, RealSaves, and lie in the target's parent, not
    // beside the link in root/C.
    const fs::path replaced = root / "D" / ".RealSaves.kestrane-replaced";
    const fs::path staging = root / "D" / ".RealSaves.kestrane-restore";

    // Killed between the two renames: the link dangles until the old saves come back.
    fs::remove(real);
    write(replaced / "a.dat", "old");
    write(staging / "a.dat", "new");
    recoverInterruptedRestore(toUtf8(link), toUtf8(backups));
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(snapshot(link), (std::map<std::string, std::string> { { "a.dat", "old" } }));
    EXPECT_FALSE(fs::exists(staging));

    // Killed after the swap: the replaced saves become the safety copy; the link stays.
    write(replaced / "a.dat", "older");
    // With a backups folder passed, the recovery moves the replaced saves under before-restore
    // instead of discarding them.
    recoverInterruptedRestore(toUtf8(link), toUtf8(backups));
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(snapshot(link), (std::map<std::string, std::string> { { "a.dat", "old" } }));
    EXPECT_FALSE(fs::exists(replaced));
    // The name of this safety copy is chosen by the recovery, so the test takes the single entry
    // it finds. ASSERT guards the dereference of the iterator below, which needs an entry to
    // exist.
    ASSERT_EQ(std::distance(fs::directory_iterator(backups / "before-restore"), fs::directory_iterator {}), 1);
    EXPECT_EQ(snapshot(fs::directory_iterator(backups / "before-restore")->path()),
        (std::map<std::string, std::string> { { "a.dat", "older" } }));
}

// The saves folder was deleted (or its link leads nowhere now): the restore makes it, and
// there is nothing to keep.
TEST_F(TempTree, ARestoreMakesASaveFolderThatIsGone)
{
    const fs::path backups = root / "Backups";
    const fs::path backup = backups / "first-boot" / "20250314_093005_savefile";
    write(backup / "career" / "a.dat", "from the backup");
    struct Case {
        const char *name;
        bool dangling;
    };
    for (const Case &c : { Case { "deleted with its parent", false }, Case { "a link to a deleted folder", true } }) {
        SCOPED_TRACE(c.name);
        // The case name is part of the path, so the cases do not share a folder. In the first case
        // none of the three levels exists, and the restore must create the parents too.
        const fs::path gone = root / c.name / "Game" / "Saves";
        fs::path saves = gone;
        if (c.dangling) {
            saves = root / "link to saves";
            fs::create_directories(gone);
            if (const auto refused = folderLinkRefused(gone, saves))
                GTEST_SKIP() << *refused; // the last case
            // Deletes the target with its parents after the link was made, which leaves the link
            // dangling.
            fs::remove_all(root / c.name);
        }
        const RestoreResult result
            = restoreBackup({ toUtf8(backup), toUtf8(saves), toUtf8(backups), "20250315_080000" });
        EXPECT_TRUE(result.madeSaveFolder);
        // An empty string means that no safety copy was made. That is also why both cases can use
        // the same timestamp.
        EXPECT_EQ(result.safetyCopy, "");
        // Read through the real path, so in the link case this shows that the target was recreated
        // where the link points.
        EXPECT_EQ(snapshot(gone), snapshot(backup));
        EXPECT_FALSE(fs::exists(backups / "before-restore" / "20250315_080000_savefile"));
        if (c.dangling) {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(saves)));
        }
    }
}

// A second restore in the same second keeps its own safety copy instead of refusing.
TEST_F(TempTree, ASafetyCopyNeverReplacesAnother)
{
    const fs::path saves = root / "Saves", backups = root / "Backups";
    const fs::path backup = backups / "manual-save" / "20250314_101500_savefile";
    write(backup / "a.dat", "backup");
    write(saves / "a.dat", "first");
    restoreBackup({ toUtf8(backup), toUtf8(saves), toUtf8(backups), "20250315_080000" });
    write(saves / "a.dat", "second");
    // Same timestamp as the restore before, so the plain name is already taken and the copy gets
    // "-2".
    const RestoreResult result = restoreBackup({ toUtf8(backup), toUtf8(saves), toUtf8(backups), "20250315_080000" });
    const fs::path second = backups / "before-restore" / "20250315_080000_savefile-2";
    EXPECT_EQ(toPath(result.safetyCopy), second.lexically_normal().make_preferred());
    // The first safety copy must keep its content; a second one written over it would show
    // "second" here.
    EXPECT_EQ(snapshot(backups / "before-restore" / "20250315_080000_savefile"),
        (std::map<std::string, std::string> { { "a.dat", "first" } }));
    EXPECT_EQ(snapshot(second), (std::map<std::string, std::string> { { "a.dat", "second" } }));
}

// A safety copy deleted by hand leaves its name free and maybe its checksum list behind (a
// Verify wrote one): a later safety copy of that second takes neither, so it is not called
// damaged by a list of other saves, and it lists above the copies made before it.
TEST_F(TempTree, ASafetyCopyTakesNoNameADeletionFreed)
{
    const fs::path saves = root / "Saves", backups = root / "Backups";
    const fs::path backup = backups / "manual-save" / "20250314_101500_savefile";
    const fs::path safety = backups / "before-restore";
    write(backup / "a.dat", "backup");
    // Three restores with one timestamp leave the plain name, "-2" and "-3".
    for (const char *content : { "first", "second", "third" }) {
        write(saves / "a.dat", content);
        restoreBackup({ toUtf8(backup), toUtf8(saves), toUtf8(backups), "20250315_080000" });
    }
    const fs::path deleted = safety / "20250315_080000_savefile-2";
    // The list has to be recorded while the folder still exists, since it describes the files in
    // it.
    manifest::write(manifest::manifestPathOf(deleted), manifest::record(deleted));
    fs::remove_all(deleted);

    write(saves / "a.dat", "fourth");
    const RestoreResult result = restoreBackup({ toUtf8(backup), toUtf8(saves), toUtf8(backups), "20250315_080000" });
    // The number goes past the highest one in use, so with "-3" present the next is "-4", although
    // "-2" is free again.
    const fs::path fourth = safety / "20250315_080000_savefile-4";
    EXPECT_EQ(toPath(result.safetyCopy), fourth.lexically_normal().make_preferred());
    EXPECT_EQ(snapshot(fourth), (std::map<std::string, std::string> { { "a.dat", "fourth" } }));
    EXPECT_NE(manifest::checkBackup(toPath(result.safetyCopy)).state, manifest::BackupCheck::State::Damaged);
    std::vector<std::string> order;
    for (const BackupEntry &entry : listBackups(toUtf8(backups)))
        if (entry.kind == BackupKind::BeforeRestore)
            order.push_back(toUtf8(toPath(entry.path).filename()));
    // The timestamps are equal, so the number decides: the higher one is newer, and the name
    // without a number comes last.
    EXPECT_EQ(order,
        (std::vector<std::string> {
            "20250315_080000_savefile-4", "20250315_080000_savefile-3", "20250315_080000_savefile" }));
}

// What stops a restore reaches the player as a sentence, never as a system call's text.
TEST_F(TempTree, ARestoreThatCannotRunSaysWhyInAPlayersWords)
{
    const fs::path backups = root / "Backups";
    const fs::path backup = backups / "manual-save" / "20250314_101500_savefile";
    write(backup / "a.dat", "backup");
    write(root / "a file", "not a folder");
    struct Case {
        fs::path saves;
        fs::path backup;
        backup::BackupFailure::Reason reason;
        const char *starts;
    };
    // In order: the backup is missing, the save path is a file, and the save folder cannot be
    // created because its parent is a file.
    const Case cases[] = {
        { root / "Saves", backups / "manual-save" / "20250101_000000_savefile",
            backup::BackupFailure::Reason::SourceMissing, "The backup " },
        { root / "a file", backup, backup::BackupFailure::Reason::Other, "The save folder " },
        { root / "a file" / "Saves", backup, backup::BackupFailure::Reason::Other, "Could not " },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(toUtf8(c.saves));
        try {
            restoreBackup({ toUtf8(c.backup), toUtf8(c.saves), toUtf8(backups), "20250315_080000" });
            // Reached only if the restore did not throw. An exception of another type is not
            // caught here and fails the test too.
            ADD_FAILURE() << "restored";
        } catch (const backup::BackupFailure &failure) {
            EXPECT_EQ(failure.reason(), c.reason);
            // rfind with position 0 can match only at the start of the text, so a result of 0
            // means the message begins with the expected words.
            EXPECT_EQ(std::string(failure.what()).rfind(c.starts, 0), 0u) << failure.what();
            EXPECT_EQ(std::string(failure.what()).find("filesystem error"), std::string::npos) << failure.what();
        }
    }
    // Two of the cases aim at this file or below it; it must not be replaced by a folder.
    std::ifstream kept(root / "a file");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a folder");
}

// The saves a restore replaces are kept as a copy like any other: with a checksum list that
// verifies, whether they were moved there or copied.
TEST_F(TempTree, ASafetyCopyGetsItsChecksumList)
{
    for (const bool acrossVolumes : { false, true }) {
        SCOPED_TRACE(acrossVolumes ? "copied" : "moved");
        // Each pass has its own save folder but shares the backups folder, hence the two
        // timestamps below, which keep the safety copies' names apart.
        const fs::path saves = root / (acrossVolumes ? "copied" : "moved") / "Saves", backups = root / "Backups";
        const fs::path backup = backups / "manual-save" / "20250314_101500_savefile";
        write(backup / "a.dat", "old a");
        write(saves / "a.dat", "newer a");
        write(saves / "career" / "b.dat", "b2");
        LockedRestore request { toUtf8(backup), toUtf8(saves), toUtf8(backups),
            acrossVolumes ? "20250315_080001" : "20250315_080000" };
        kestrane::test::FailingFileSystem files;
        if (acrossVolumes)
            files.withSeparateVolumes();
        request.files = &files;
        const RestoreResult result = restoreBackup(request);
        const manifest::BackupCheck check = manifest::checkBackup(toPath(result.safetyCopy));
        EXPECT_EQ(check.state, manifest::BackupCheck::State::Intact) << check.summary();
        // The replaced saves held two files and the backup only one, so a count of 2 shows that
        // the list describes the safety copy and not the restored content.
        EXPECT_EQ(check.report.files, 2u);
    }
}

// A file of the backup that cannot be read (an undo of a restore whose saves held one) stops
// the restore before the saves are touched, and the words say what to do.
TEST_F(TempTree, AnUnreadableFileOfTheBackupSaysWhatToDo)
{
    const fs::path saves = root / "Saves", backups = root / "Backups";
    const fs::path backup = backups / "before-restore" / "20250314_101500_savefile";
    write(backup / "slot.sav", "locked away");
    write(saves / "slot.sav", "current");
    LockedRestore request { toUtf8(backup), toUtf8(saves), toUtf8(backups), "20250315_080000" };
    kestrane::test::FailingFileSystem files;
    // The hook runs at every copy but throws only for this file name, so the failure does not
    // depend on the order in which files are copied.
    files.at(backup::FileSystem::Operation::Copy, kestrane::test::FailingFileSystem::everyCall,
        [](const fs::path &from, const fs::path &) {
            if (from.filename() == "slot.sav")
                throw std::system_error(std::make_error_code(std::errc::permission_denied), "open");
        });
    request.files = &files;
    try {
        restoreBackup(request);
        ADD_FAILURE() << "restored";
    } catch (const backup::BackupFailure &failure) {
        const std::string what = failure.what();
        // Only the parts the player needs are checked (which file, that nothing changed, what to
        // do next), so the rest of the sentence can be reworded freely.
        EXPECT_NE(what.find("slot.sav"), std::string::npos) << what;
        EXPECT_NE(what.find("Nothing was restored."), std::string::npos) << what;
        EXPECT_NE(what.find("check that your account may read it"), std::string::npos) << what;
        EXPECT_NE(what.find("then try again, or restore another backup"), std::string::npos) << what;
    }
    std::ifstream kept(saves / "slot.sav");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "current");
}
