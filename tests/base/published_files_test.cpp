// Every small file Kestrane publishes in the backup folder (checksum lists, lists of missing
// files, history records and marks, owner records, the catalog, the saves' size) is flushed under its work name before
// the rename that gives it its final name, and the folder is flushed after: a power cut leaves the old file or the
// whole new one.

#include "backup_test_support.h"

#include "base/backup_layout.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/mirror_history.h"
#include "base/mirror_owner.h"
#include "base/path_rules.h"
#include "support/failing_file_system.h"
#include "support/recording_file_system.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;

namespace {

bool endsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Checks each publication of a file whose final name ends in `suffix`, and returns how many
// there were: written and flushed under its work name, renamed, then its folder flushed, in
// that order and with nothing written to the work file after its flush. A write that never
// used a work name does not count, so the figure falls short.
int expectPublishedInOrder(const std::vector<RecordingFileSystem::Call> &calls, const std::string &suffix)
{
    int published = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // A rename from the work name publishes; others move a published file along.
        const RecordingFileSystem::Call &rename = calls[i];
        const fs::path work = u8(text(rename.path) + ".incomplete");
        if (rename.operation != Operation::Rename || !endsWith(text(rename.path), suffix) || rename.from != work)
            continue;
        SCOPED_TRACE(text(rename.path));
        std::ptrdiff_t written = -1, flushed = -1;
        for (std::size_t j = 0; j < i; ++j) {
            // A copy's list is written before the one flush of the volume that makes the copy durable.
            if (calls[j].operation == Operation::FlushVolume && written >= 0)
                flushed = std::ptrdiff_t(j);
            if (calls[j].path != work)
                continue;
            if (calls[j].operation == Operation::WriteFile)
                written = std::ptrdiff_t(j), flushed = -1;
            if (calls[j].operation == Operation::FlushFile)
                flushed = std::ptrdiff_t(j);
        }
        EXPECT_GE(written, 0) << "never written under its work name";
        EXPECT_GT(flushed, written) << "renamed into place before it was flushed";
        bool folderFlushed = false;
        for (std::size_t j = i + 1; j < calls.size() && !folderFlushed; ++j)
            folderFlushed = calls[j].operation == Operation::FlushFolder && calls[j].path == rename.path.parent_path();
        EXPECT_TRUE(folderFlushed) << "its folder was never flushed after the rename";
        ++published;
    }
    return published;
}

} // namespace

TEST(PublishedFiles, EveryKindIsFlushedBeforeTheRenameThatPublishesIt)
{
    TempFolder root;
    const std::string save = root / "Saves", backups = root / "Backups";
    writeSlotSaves(u8(save));
    // One file refused at every copy: each copy lacks it and lists it.
    const FailingFileSystem refusing(Operation::Copy, 2, std::make_error_code(std::errc::permission_denied));
    const RecordingFileSystem recorder(refusing);
    backup::CopyOptions options;
    options.files = &recorder;
    const backup::CopyReport copy
        = backup::takeTimestampedCopy(save, paths::join(backups, "manual-save"), "20250101_000000", options);
    ASSERT_EQ(copy.failed.size(), 1u);

    const std::string mirror = paths::join(backups, "current-save");
    const FailingFileSystem refusingAgain(Operation::Copy, 2, std::make_error_code(std::errc::permission_denied));
    const RecordingFileSystem mirrorRecorder(refusingAgain);
    options.files = &mirrorRecorder;
    ASSERT_FALSE(backup::syncCurrentSave(save, mirror, options).isComplete());
    options.files = &recorder;
    writeFile(u8(save) / "slot0" / "f0.dat", "changed");
    options.linkUnchanged = true;
    options.historyName = "20250101_000100_savefile";
    options.owner = backup::MirrorOwner { "DESKTOP-1", "alice", save };
    const backup::CopyReport refresh = backup::syncCurrentSave(save, mirror, options);
    ASSERT_FALSE(refresh.snapshot.empty());
    backup::recordBackup(lockedFolder(backups, recorder), copy.folder, { 15, 1000, "20250101_000000" });
    const std::string history = paths::join(backups, "mirror-history");
    backup::noteSavesSize(lockedFolder(backups, recorder), "20250101_000100", 1000);
    backup::keepAsBeforeDamage(lockedFolder(backups, recorder), refresh.snapshot, "1 file was cut to 0 bytes");

    std::vector<RecordingFileSystem::Call> calls = mirrorRecorder.calls();
    for (const RecordingFileSystem::Call &call : recorder.calls())
        calls.push_back(call);
    struct Kind {
        std::string_view suffix;
        int atLeast;
    };
    // A list for the copy, the mirror twice and the snapshot's kept one; the copy's and the
    // mirror's missing lists, and the mirror's again beside the snapshot it became; the new
    // snapshot's records (what it holds alone, when it was kept, kept before damage); whose
    // saves the mirror holds; the catalog and the saves' size.
    for (const Kind &kind : { Kind { ".xxh128", 3 }, Kind { ".missing.txt", 3 }, Kind { ".own", 1 },
             Kind { ".kept", 1 }, Kind { ".damaged", 1 }, Kind { ".owner", 1 }, Kind { ".kestrane-catalog", 1 },
             Kind { backup::savesSizeRecordName, 1 } }) {
        SCOPED_TRACE(std::string(kind.suffix));
        EXPECT_GE(expectPublishedInOrder(calls, std::string(kind.suffix)), kind.atLeast);
    }
}

// A write that fails leaves the file that was there, and no work file.
TEST(PublishedFiles, AFailedWriteKeepsTheOldFileAndLeavesNoWorkFile)
{
    TempFolder root;
    const fs::path list = u8(root / "list.txt");
    writeFile(list, "old");
    for (const Operation operation : { Operation::WriteFile, Operation::FlushFile, Operation::Rename }) {
        SCOPED_TRACE(int(operation));
        const FailingFileSystem failing(operation, 1, std::make_error_code(std::errc::no_space_on_device));
        EXPECT_THROW(backup::publishFile(failing, list, "new"), std::system_error);
        EXPECT_EQ(readFile(list), "old");
        EXPECT_FALSE(fs::exists(u8(root / "list.txt.incomplete")));
    }
    backup::publishFile(backup::nativeFileSystem(), list, "new");
    EXPECT_EQ(readFile(list), "new");
}
