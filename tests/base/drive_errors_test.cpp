// What the OS says when a restore or a delete fails reaches the player as the kind of failure it
// is: a full drive as a full drive (never as a failed one), a failing drive as such, a refusal
// as a refusal. Each OS's own codes, at each step where they can come.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_delete.h"
#include "base/backup_store.h"
#include "base/path_rules.h"
#include "base/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;
using Reason = backup::BackupFailure::Reason;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct DriveError {
    const char *name;
    std::error_code code;
    Reason reason;
    const char *said; // the end of the sentence
};

std::vector<DriveError> driveErrors()
{
#ifdef _WIN32
    auto win = [](int code) { return std::error_code(code, std::system_category()); };
    return {
        { "ERROR_DISK_FULL", win(112), Reason::OutOfSpace, ": the drive is full" },
        { "ERROR_HANDLE_DISK_FULL", win(39), Reason::OutOfSpace, ": the drive is full" },
        { "ERROR_DISK_QUOTA_EXCEEDED", win(1295), Reason::OutOfSpace, ": the drive is full" },
        { "ERROR_IO_DEVICE", win(1117), Reason::Device, ": the drive failed or is no longer there" },
        { "ERROR_ACCESS_DENIED", win(5), Reason::NotAllowed, "no permission, or a file in it is open" },
    };
#else
    auto posix = [](std::errc code) { return std::make_error_code(code); };
    return {
        { "ENOSPC", posix(std::errc::no_space_on_device), Reason::OutOfSpace, ": the drive is full" },
        { "EDQUOT", std::error_code(EDQUOT, std::generic_category()), Reason::OutOfSpace, ": the drive is full" },
        { "EIO", posix(std::errc::io_error), Reason::Device, ": the drive failed or is no longer there" },
        { "EROFS", posix(std::errc::read_only_file_system), Reason::Device,
            ": the drive failed or is no longer there" },
        { "EACCES", posix(std::errc::permission_denied), Reason::NotAllowed, "no permission, or a file in it is open" },
    };
#endif
}

// Where a restore or a delete meets the drive. A refusal of one file's copy fails the restore
// for that file (every file must arrive); a flush is never refused for a reason of its own.
struct Step {
    const char *name;
    bool restore; // otherwise a delete
    Operation operation;
    int call;
    bool acrossVolumes;
    std::optional<Reason> refused; // the reason a refusal gives here, when it can come here
};

} // namespace

TEST(DriveErrors, ARestoreOrADeleteSaysWhatTheDriveSaid)
{
    const Operation flush = fileops::canFlushVolume() ? Operation::FlushVolume : Operation::FlushFile;
    const Step steps[] = {
        { "restore: staging the backup", true, Operation::Copy, 2, false, Reason::Entry },
        { "restore: flushing the staged backup", true, flush, 1, false, std::nullopt },
        { "restore: the safety copy across volumes", true, Operation::Copy, 2, true, Reason::Entry },
        { "restore: moving the saves aside", true, Operation::Rename, 1, false, Reason::NotAllowed },
        { "delete: renaming the backup aside", false, Operation::Rename, 1, false, Reason::NotAllowed },
        { "delete: removing its files", false, Operation::RemoveTree, 1, false, Reason::NotAllowed },
    };
    for (const DriveError &error : driveErrors()) {
        for (const Step &step : steps) {
            const bool refusal = error.reason == Reason::NotAllowed;
            if (refusal && !step.refused)
                continue;
            const Reason expected = refusal ? *step.refused : error.reason;
            SCOPED_TRACE(std::string(error.name) + ", " + step.name);
            TempFolder root;
            const std::string save = root / "Saves", backups = root / "Backups";
            writeSlotSaves(u8(save));
            const std::string copy
                = backup::takeTimestampedCopy(save, paths::join(backups, "manual-save"), "20250101_000000").folder;
            writeFile(u8(save) / "slot0" / "f0.dat", "changed since");
            const Tree saves = readTree(u8(save));

            FailingFileSystem failing(step.operation, step.call, error.code);
            if (step.acrossVolumes)
                failing.withSeparateVolumes();
            LogLines log;
            try {
                if (step.restore) {
                    LockedRestore request { copy, save, backups, "20250101_000100" };
                    request.files = &failing;
                    restoreBackup(request);
                } else {
                    deleteUnderLock(copy, failing);
                }
                ADD_FAILURE() << "no failure";
            } catch (const backup::BackupFailure &failure) {
                EXPECT_EQ(failure.reason(), expected) << failure.what();
                if (expected != Reason::Entry) {
                    EXPECT_THAT(failure.what(), HasSubstr(error.said));
                }
                if (error.reason == Reason::OutOfSpace) {
                    EXPECT_THAT(failure.what(), Not(HasSubstr("failed")));
                }
            }
            EXPECT_TRUE(failing.struck());
            if (step.restore) {
                EXPECT_EQ(readTree(u8(save)), saves);
            }
        }
    }
}
