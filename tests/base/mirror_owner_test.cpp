// Two PCs or accounts with saves of their own on one backup folder: a refresh never replaces
// the other's mirror without a trace, and every mirror says whose saves it holds.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_catalog.h"
#include "base/backup_delete.h"
#include "base/backup_store.h"
#include "base/mirror_owner.h"
#include "base/timestamp.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace kestrane;
using namespace kestrane::test;

namespace {

constexpr const char *keptName = "20250102_030405_savefile";

class MirrorOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(u8(otherSave) / "slot" / "a.dat", "bob's saves");
        writeFile(u8(otherSave) / "slot" / "b.dat", "bob's car");
        writeFile(u8(save) / "slot" / "a.dat", "alice's saves");
        backup::syncCurrentSave(otherSave, mirror);
        otherTree = readTree(u8(mirror));
    }

    backup::CopyOptions optionsFor(bool history) const
    {
        backup::CopyOptions options;
        options.owner = alice;
        options.linkUnchanged = true;
        if (history)
            options.historyName = keptName;
        return options;
    }

    fs::path history() const { return u8(root / "Backups") / "mirror-history"; }

    TempFolder root;
    std::string save = root / "Saves";
    std::string otherSave = root / "OtherSaves";
    std::string mirror = root / "Backups/current-save";
    backup::MirrorOwner alice { "PC-A", "alice", save };
    Tree otherTree;
    LogLines log;
};

} // namespace

TEST_F(MirrorOwnerTest, AnotherOwnersMirrorIsKeptUnderTheirNameAndTheNewMirrorIsRecorded)
{
    struct Case {
        const char *name;
        std::optional<backup::MirrorOwner> recorded; // the record beside the mirror before the refresh
        bool history; // the refresh keeps the replaced mirror in the history anyway
        const char *keptAs; // where the replaced mirror went (its name, or how it ends); empty: removed
    };
    const std::string otherFolder = root / "Elsewhere/Saves";
    const std::vector<Case> cases = {
        { "same owner", alice, true, keptName },
        { "same owner, spelt otherwise", backup::MirrorOwner { "pc-a", "ALICE", save + "/" }, true, keptName },
        { "same owner, no history", alice, false, "" },
        { "other machine", backup::MirrorOwner { "PC-B", "alice", save }, true,
            "20250102_030405_savefile (alice on PC-B)" },
        // Named when it was made, there being no catalog here.
        { "other machine, no history", backup::MirrorOwner { "PC-B", "bob", otherSave }, false, " (bob on PC-B)" },
        { "other account", backup::MirrorOwner { "PC-A", "bob", otherSave }, true,
            "20250102_030405_savefile (bob on PC-A)" },
        { "other save folder", backup::MirrorOwner { "PC-A", "alice", otherFolder }, true,
            "20250102_030405_savefile (alice on PC-A, Saves)" },
        { "no record (an older Kestrane)", std::nullopt, true, keptName },
        { "no record, no history", std::nullopt, false, "" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(history());
        backup::syncCurrentSave(otherSave, mirror);
        backup::removeOwnerRecord(u8(mirror));
        if (c.recorded)
            backup::writeOwnerRecord(u8(mirror), *c.recorded, backup::nativeFileSystem());

        const backup::CopyReport report = backup::syncCurrentSave(save, mirror, optionsFor(c.history));

        EXPECT_EQ(readTree(u8(mirror)), readTree(u8(save)));
        const auto now = backup::readOwnerRecord(u8(mirror));
        ASSERT_TRUE(now);
        EXPECT_TRUE(backup::sameOwner(*now, alice));
        const bool other = c.recorded && !backup::sameOwner(*c.recorded, alice);
        EXPECT_EQ(report.otherOwner.has_value(), other);
        if (std::string(c.keptAs).empty()) {
            EXPECT_TRUE(folderNames(history()).empty());
            continue;
        }
        const std::vector<std::string> names = folderNames(history());
        ASSERT_EQ(names.size(), 1u);
        const fs::path kept = history() / names.front();
        EXPECT_TRUE(names.front() == c.keptAs || (c.keptAs[0] == ' ' && names.front().ends_with(c.keptAs)))
            << names.front();
        EXPECT_EQ(readTree(kept), otherTree);
        EXPECT_EQ(report.snapshot, text(kept));
        // Its record goes with it, or none when it had none.
        const auto keptOwner = backup::readOwnerRecord(kept);
        EXPECT_EQ(keptOwner.has_value(), c.recorded.has_value());
        if (c.recorded && keptOwner) {
            EXPECT_TRUE(backup::sameOwner(*keptOwner, *c.recorded));
        }
        // Its checksums go with it: what it holds still verifies.
        EXPECT_TRUE(fs::exists(manifest::manifestPathOf(kept)));
        // Older Kestranes neither list nor thin another owner's snapshot; this one lists it.
        EXPECT_EQ(backup::isFinishedBackupName(names.front()), !other);
        const std::vector<BackupEntry> listed = listBackups(root / "Backups");
        const auto row = std::find_if(
            listed.begin(), listed.end(), [&](const BackupEntry &entry) { return entry.path == text(kept); });
        ASSERT_NE(row, listed.end());
        EXPECT_EQ(row->kind, BackupKind::History);
        if (c.history) {
            EXPECT_EQ(row->timestamp, "20250102_030405");
        }
        EXPECT_EQ(row->owner.has_value(), c.recorded.has_value());
        EXPECT_EQ(row->fileCount, 2u);
    }
}

TEST_F(MirrorOwnerTest, TheNamesOfAnotherOwnersSnapshotsHoldWhatAFolderNameMay)
{
    struct Case {
        const char *label;
        const char *name;
    };
    for (const Case &c : std::vector<Case> {
             { "bob on PC-B", "20250102_030405_savefile (bob on PC-B)" },
             { "a:b/c\\d*e?f(g)h on <PC>.", "20250102_030405_savefile (a-b-c-d-e-f-g-h on -PC-)" },
             { "  ", "20250102_030405_savefile (another PC)" },
         }) {
        SCOPED_TRACE(c.label);
        const std::string name = backup::ownedSnapshotName(keptName, c.label);
        EXPECT_EQ(name, c.name);
        const auto parsed = backup::parseOwnedSnapshotName(name);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->finishedName, keptName);
        EXPECT_TRUE(backup::isKeptCopyName(name));
        EXPECT_FALSE(backup::isTemporaryBackupName(name));
    }
    // A long name is cut, never inside a character.
    const std::string cut = backup::ownedSnapshotName(keptName, std::string(59, 'x') + "\xc3\xa9");
    EXPECT_EQ(cut, std::string(keptName) + " (" + std::string(59, 'x') + ")");
    for (const char *notOwned : { "20250102_030405_savefile", "20250102_030405_savefile ()", "x (bob)",
             "20250102_030405_savefile (bob", "20250102_030405_savefile (a:b)" })
        EXPECT_FALSE(backup::parseOwnedSnapshotName(notOwned)) << notOwned;
}

TEST_F(MirrorOwnerTest, ARecordThatIsOddIsNoRecord)
{
    const fs::path record = backup::ownerRecordPath(u8(mirror));
    for (const char *content : { "", "kestrane-owner 2\nmachine\tA\naccount\tb\nsaves\tc\n",
             "kestrane-owner 1\nmachine\tA\naccount\tb\n", "kestrane-owner 1\nmachine\tA\naccount\t\nsaves\tc\n",
             "kestrane-owner 1\nmachine\tA\naccount\tb\nsaves\tc\nextra\td\n",
             "kestrane-owner 1\nmachine\tA\naccount\tb\x80\nsaves\tc\n" }) {
        writeFile(record, content);
        EXPECT_FALSE(backup::readOwnerRecord(u8(mirror))) << content;
    }
    backup::writeOwnerRecord(u8(mirror), { "PC\nB", "bob", "D:\\Saves" }, backup::nativeFileSystem());
    const auto read = backup::readOwnerRecord(u8(mirror));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->machine, "PC B");
    EXPECT_EQ(read->saveFolder, "D:\\Saves");
}

// At every flush and rename a refresh makes, a fault leaves the other owner's saves either
// in current-save under their record or in the history under their name; and current-save's
// record always names whose saves it holds.
TEST_F(MirrorOwnerTest, AFaultAtAnyStepNeverLosesOrMislabelsTheOtherOwnersSaves)
{
    using Operation = backup::FileSystem::Operation;
    const backup::MirrorOwner bob { "PC-B", "bob", otherSave };
    const fs::path kept = history() / "20250102_030405_savefile (bob on PC-B)";
    int faults = 0;
    for (const Operation operation : { Operation::FlushFile, Operation::Rename, Operation::Copy }) {
        for (const std::errc error : { std::errc::io_error, std::errc::permission_denied }) {
            for (int call = 1;; ++call) {
                SCOPED_TRACE(testing::Message()
                    << "operation " << int(operation) << ", error " << int(error) << ", call " << call);
                fs::remove_all(history());
                backup::syncCurrentSave(otherSave, mirror);
                backup::writeOwnerRecord(u8(mirror), bob, backup::nativeFileSystem());
                FailingFileSystem files(operation, call, std::make_error_code(error));
                backup::CopyOptions options = optionsFor(true);
                options.files = &files;
                bool failed = false;
                try {
                    backup::syncCurrentSave(save, mirror, options);
                } catch (const std::exception &) {
                    failed = true;
                }
                backup::repairBackupFolder(lockedFolder(root / "Backups"));

                const auto owner = backup::readOwnerRecord(u8(mirror));
                ASSERT_TRUE(owner);
                if (backup::sameOwner(*owner, bob)) {
                    EXPECT_TRUE(failed);
                    EXPECT_EQ(readTree(u8(mirror)), otherTree);
                } else {
                    EXPECT_TRUE(backup::sameOwner(*owner, alice));
                    EXPECT_EQ(readTree(kept), otherTree);
                    const auto keptOwner = backup::readOwnerRecord(kept);
                    ASSERT_TRUE(keptOwner);
                    EXPECT_TRUE(backup::sameOwner(*keptOwner, bob));
                    // Nothing of the other's saves stands in for a file that could not be copied.
                    const Tree saves = readTree(u8(save));
                    for (const auto &[path, content] : readTree(u8(mirror)))
                        EXPECT_EQ(saves.at(path), content) << path;
                    if (!failed && !backup::readMissingList(mirror)) {
                        EXPECT_EQ(readTree(u8(mirror)), saves);
                    }
                }
                EXPECT_FALSE(fs::exists(u8(mirror + ".old")));
                EXPECT_FALSE(fs::exists(backup::ownerRecordPath(u8(mirror + ".incomplete"))));
                if (!files.struck())
                    break;
                faults += failed ? 1 : 0;
            }
        }
    }
    EXPECT_GT(faults, 0); // the faults did reach the refresh
}

TEST_F(MirrorOwnerTest, WhatAKilledRefreshLeavesIsPutRightWithItsRecord)
{
    const backup::MirrorOwner bob { "PC-B", "bob", otherSave };
    const fs::path retired = u8(mirror + ".old");
    // A kill between the record of the new mirror and its rename, the old one put aside.
    fs::rename(u8(mirror), retired);
    backup::writeOwnerRecord(retired, alice, backup::nativeFileSystem());
    backup::writeOwnerRecord(u8(mirror), bob, backup::nativeFileSystem());
    backup::repairBackupFolder(lockedFolder(root / "Backups"));
    EXPECT_EQ(readTree(u8(mirror)), otherTree);
    ASSERT_TRUE(backup::readOwnerRecord(u8(mirror)));
    EXPECT_TRUE(backup::sameOwner(*backup::readOwnerRecord(u8(mirror)), alice));

    // The same, with no record on the mirror put aside: it is no one's, not the build's.
    fs::rename(u8(mirror), retired);
    backup::removeOwnerRecord(retired);
    backup::writeOwnerRecord(u8(mirror), bob, backup::nativeFileSystem());
    backup::repairBackupFolder(lockedFolder(root / "Backups"));
    EXPECT_EQ(readTree(u8(mirror)), otherTree);
    EXPECT_FALSE(backup::readOwnerRecord(u8(mirror)));

    // A kill after the record went ahead of its mirror, before the mirror followed: the
    // mirror keeps its own, and the copy that went ahead goes.
    backup::writeOwnerRecord(u8(mirror), bob, backup::nativeFileSystem());
    backup::writeOwnerRecord(retired, bob, backup::nativeFileSystem());
    backup::repairBackupFolder(lockedFolder(root / "Backups"));
    ASSERT_TRUE(backup::readOwnerRecord(u8(mirror)));
    EXPECT_TRUE(backup::sameOwner(*backup::readOwnerRecord(u8(mirror)), bob));
    EXPECT_FALSE(fs::exists(backup::ownerRecordPath(retired)));

    // The old mirror already in the history: a record without its mirror goes.
    fs::create_directories(history());
    fs::rename(u8(mirror), history() / keptName);
    backup::writeOwnerRecord(u8(mirror), bob, backup::nativeFileSystem());
    writeFile(u8(root / "Backups/current-save.owner.incomplete"), "kestrane-owner 1\nmach");
    backup::repairBackupFolder(lockedFolder(root / "Backups"));
    EXPECT_FALSE(fs::exists(backup::ownerRecordPath(u8(mirror))));
    EXPECT_FALSE(fs::exists(u8(root / "Backups/current-save.owner.incomplete")));

    // The record of a snapshot deleted by hand, and a half-removed snapshot of another owner.
    const fs::path owned = history() / backup::ownedSnapshotName(keptName, "bob on PC-B");
    backup::writeOwnerRecord(owned, bob, backup::nativeFileSystem());
    fs::create_directories(u8(text(owned) + ".incomplete"));
    backup::repairBackupFolder(lockedFolder(root / "Backups"));
    EXPECT_EQ(folderNames(history()), std::vector<std::string> { keptName });
}

TEST_F(MirrorOwnerTest, DeletingAnotherOwnersSnapshotRemovesItsRecord)
{
    const backup::MirrorOwner bob { "PC-B", "bob", otherSave };
    backup::writeOwnerRecord(u8(mirror), bob, backup::nativeFileSystem());
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror, optionsFor(true));
    ASSERT_TRUE(report.otherOwner);
    deleteUnderLock(report.snapshot);
    EXPECT_TRUE(folderNames(history()).empty());
}

TEST_F(MirrorOwnerTest, AnotherOwnersSnapshotsAreThinnedByAgeAmongThemselvesAndTheNewestStays)
{
    const std::time_t now = std::time(nullptr);
    const auto stamp = [&](std::time_t ago) { return localTimestamp(now - ago); };
    // Bob's PC refreshed every hour for 30 hours: what is older than a day of those refreshes
    // goes, each hour's newest of the day stays. Carol's one snapshot is the newest of her own.
    struct Snapshot {
        std::string label;
        std::time_t ago;
        bool stays;
    };
    std::vector<Snapshot> snapshots;
    for (int hour = 0; hour < 30; ++hour)
        snapshots.push_back({ "bob on PC-B", hour * 3600 + 60, hour < 24 });
    snapshots.push_back({ "carol on PC-C", 3 * 86400, true });
    for (const Snapshot &s : snapshots)
        writeFile(history() / backup::ownedSnapshotName(backup::timestampedFolderName(stamp(s.ago)), s.label) / "a.dat",
            s.label);
    writeFile(history() / backup::timestampedFolderName(stamp(5 * 86400)) / "a.dat", "this PC's, thinned elsewhere");
    const std::vector<std::string> removed
        = backup::thinOwnedSnapshots(lockedFolder(root / "Backups"), localTimestamp(now), 3600);
    EXPECT_EQ(removed.size(), 6u);
    for (const Snapshot &s : snapshots)
        EXPECT_EQ(
            fs::exists(history() / backup::ownedSnapshotName(backup::timestampedFolderName(stamp(s.ago)), s.label)),
            s.stays)
            << s.label << " " << s.ago;
    EXPECT_TRUE(fs::exists(history() / backup::timestampedFolderName(stamp(5 * 86400))));
}
