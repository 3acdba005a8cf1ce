#pragma once

#include "base/copy_options.h"
#include "base/folder_lock.h"

#include <string>
#include <string_view>

namespace kestrane::backup {

// Copies source to parent/<timestamp>_savefile through parent/<timestamp>_savefile.incomplete,
// which gets the final name only once complete and flushed; on any failure the work folder
// is removed and the error rises. A finished folder is never entered again: when the name is
// taken the copy becomes <timestamp>_savefile-2 (-3, ...); report.folder says which name it
// got. Leftover incomplete copies in
// parent are removed first (the caller holds the backup folder's lock). A missing source
// fails with BackupFailure(SourceMissing) and creates nothing.
CopyReport takeTimestampedCopy(
    const std::string &source, const std::string &parent, std::string_view timestamp, const CopyOptions &options = {});
// The same into the (existing) folder of `kind` in `folder`, through its file system; to
// make room, old snapshots of its history may go.
CopyReport takeTimestampedCopy(const LockedBackupFolder &folder, CopyKind kind, const std::string &source,
    std::string_view timestamp, CopyOptions options);

} // namespace kestrane::backup
