#pragma once

// Everything that writes backups, for callers that use several rooms at once. Each room has
// its own header; include only the one you need where you can.
#include "base/backup_failure.h"
#include "base/backup_layout.h"
#include "base/copy_options.h"
#include "base/disk_space.h"
#include "base/folder_lock.h"
#include "base/mirror.h"
#include "base/mirror_history.h"
#include "base/repair.h"
#include "base/timestamped_copy.h"
#include "base/tree_copy.h"
