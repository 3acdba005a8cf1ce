#pragma once

#include "base/folder_lock.h"

namespace kestrane::backup {

// Puts right what a killed program left in the backup folder: a retired mirror without a
// mirror goes back, every work folder of a copy is removed.
void repairBackupFolder(const LockedBackupFolder &folder);

} // namespace kestrane::backup
