/*
 * Turns a backup folder into a LockedBackupFolder by creating the folder, then polling for its
 * lock file until the deadline. Device trouble and a busy folder leave as BackupFailure with
 * different reasons, so callers can tell them apart.
 */
#include "base/folder_lock.h"

#include "base/backup_failure.h"
#include "base/backup_layout.h"
#include "base/file_ops.h"
#include "base/path_rules.h"
#include "base/store_internal.h"
#include "base/tree_copy.h"

#include <thread>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

// An empty result means the lock is held elsewhere and may be retried; a system error is thrown at
// once, ending the wait.
std::optional<fileops::ExclusiveLock> tryLock(const fs::path &lockFile, const std::string &backupFolder)
{
    try {
        return fileops::ExclusiveLock::tryAcquire(lockFile);
    } catch (const std::system_error &error) {
        throw BackupFailure(BackupFailure::Reason::Device,
            "The backup folder cannot be written: " + backupFolder + " (" + reasonOf(error.code()) + ")");
    }
}

} // namespace

LockedBackupFolder lockBackupFolder(const BackupFolder &folder, std::chrono::milliseconds wait)
{
    const std::string &backupFolder = folder.root();
    try {
        // Must come first, because the lock file lives inside this folder.
        createFolderWithParents(backupFolder);
    } catch (const fs::filesystem_error &error) {
        throw BackupFailure(BackupFailure::Reason::Device,
            "The backup folder cannot be reached: " + backupFolder + " (" + reasonOf(error.code()) + ")");
    }
    const fs::path lockFile = fileops::fromUtf8(paths::join(backupFolder, lockFileName));
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        std::optional<fileops::ExclusiveLock> lock = tryLock(lockFile, backupFolder);
        if (lock)
            return LockedBackupFolder(folder, std::move(*lock));
        // Tested after an attempt, so a zero wait still tries once. With 250 ms, attempts fall at
        // roughly 0, 100, 200 and 300 ms before giving up.
        if (std::chrono::steady_clock::now() >= deadline)
            throw BackupFailure(BackupFailure::Reason::FolderBusy, "Another Kestrane is backing up into this folder");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace kestrane::backup
