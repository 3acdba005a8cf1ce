#pragma once

#include "base/backup_store.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace kestrane {

struct RestoreRequest {
    std::string backupFolder; // the copy to bring back
    std::string saveFolder; // the game's save folder, replaced whole
    std::string timestamp; // "YYYYMMDD_HHMMSS" for the safety copy's name
    const std::atomic<bool> *stop = nullptr; // set to end the restore at the next file
    // Told after every file of each copy the restore makes (on the restoring thread).
    std::function<void(const backup::CopyProgress &)> progress;
};

struct RestoreResult {
    // Where the saves it replaced are now: under <backupRoot>/before-restore as a rule, their
    // own folder beside the saves if no copy could be kept there. Empty when there were none.
    std::string safetyCopy;
    bool madeSaveFolder = false; // there was no save folder: the restore made it
};

// Makes the save folder exactly the backup's content, through the file system of `backupRoot`,
// the configured backup folder, below which the safety copy goes. The backup is staged beside the save folder, then
// swapped in by renames, so that a failure or a kill leaves the save folder as it was or fully restored. The saves it
// replaces become <backupRoot>/before-restore/<timestamp>_savefile (or the next free name): by a rename when that
// folder is on the saves' volume, otherwise by a copy made first (if that fails nothing is restored). A save folder
// that is a link or junction stays one: its target is restored. A save folder that is gone is made. Throws
// BackupFailure with a player's reason.
RestoreResult restoreBackup(const backup::LockedBackupFolder &backupRoot, const RestoreRequest &request);

// Finishes or rolls back what an interrupted restore left beside the save folder: the old
// saves come back if the new ones never arrived; replaced saves of a finished swap become
// the safety copy under backupRoot when it shares their volume (and are removed when it
// does not, as a copied safety copy exists then), named by `timestamp` ("YYYYMMDD_HHMMSS";
// empty means now).
void recoverInterruptedRestore(const std::string &saveFolder, const std::string &backupRoot = {},
    const std::string &timestamp = {}, const backup::FileSystem &files = backup::nativeFileSystem());

} // namespace kestrane
