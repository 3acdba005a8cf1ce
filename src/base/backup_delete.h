#pragma once

#include "base/folder_lock.h"

#include <string>

namespace kestrane::backup {

// Removes one backup of `folder`: a "<timestamp>_savefile" copy or the mirror "current-save",
// through the folder's file system. The folder
// is first renamed to "<name>.incomplete", the work name that listings pass over and the next
// copy into the same place removes, so a kill or a failure part way never leaves a
// half-removed backup under its final name. Blocking; meant for the backup queue.
// Throws std::invalid_argument for a folder that is no backup, and BackupFailure with a
// player's reason when the rename or the removal fails (a rename that fails leaves the
// backup whole). The list of missing entries beside the copy goes with it.
void deleteBackup(const LockedBackupFolder &folder, const std::string &path);

} // namespace kestrane::backup
