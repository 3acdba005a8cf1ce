#pragma once

#include "base/file_ops.h"

#include <chrono>
#include <string>

namespace kestrane::backup {

// Holds the backup folder for one Kestrane while it copies, refreshes or restores there,
// waiting up to `wait` for another to finish; then BackupFailure(FolderBusy). A lock left
// by a program that died is taken over at once.
fileops::ExclusiveLock lockBackupFolder(
    const std::string &backupFolder, std::chrono::milliseconds wait = std::chrono::seconds(10));

} // namespace kestrane::backup
