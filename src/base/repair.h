#pragma once

#include "base/file_system.h"

#include <string>

namespace kestrane::backup {

// Puts right what a killed program left in the backup folder: a retired mirror without a
// mirror goes back, every work folder of a copy is removed. The caller holds the lock.
void repairBackupFolder(const std::string &backupFolder, const FileSystem &files = nativeFileSystem());

} // namespace kestrane::backup
