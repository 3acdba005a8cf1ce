#pragma once

#include "base/copy_options.h"
#include "base/file_system.h"
#include "base/folder_lock.h"

#include <filesystem>
#include <string>

namespace kestrane::backup {

// Rebuilds the mirror `target` from source without ever leaving it empty or incomplete: the
// new mirror is built beside it (unchanged files linked from the current one: by size and
// time when options.linkUnchanged, otherwise by content as options.linkVerified says; a link
// that fails turns links off for the rest of the refresh and the file is copied), a file
// that cannot be copied keeps its copy from the previous mirror, then the two are swapped.
// The replaced mirror goes straight into the history
// (options.historyName), or, when the new one lacks files and the replaced one lacks none,
// into the history all the same; otherwise it is removed once the new one is in place. Its
// lists (checksums, what it lacks) go with it. When the current mirror cannot be renamed (on
// Windows: a file in it is open in another program), its state is kept in the history by
// links and the complete build is moved into it file by file instead
// (report.refreshedInPlace); a file that cannot be replaced keeps its earlier copy and is
// reported as failed and listed as missing. Any failure that stops the copy leaves the
// previous mirror exactly as it was. A missing source keeps the previous mirror (creating an
// empty one if there is none) and says so in the report.
CopyReport syncCurrentSave(const std::string &source, const std::string &target, const CopyOptions &options = {});
// The same for the mirror of `folder`, through its file system; to make room, old snapshots
// of its history may go. Where there is no mirror or it has no checksum list to prove its
// files by, a refresh links from the newest copy read back intact this week instead.
CopyReport syncCurrentSave(const LockedBackupFolder &folder, const std::string &source, CopyOptions options);

// What a killed refresh left of the mirror it replaced ("<mirror>.old"): put back when the
// mirror itself is gone, otherwise kept in the history beside the mirror (an empty one is
// removed). Never deletes a state of the saves; throws when it cannot keep it.
void keepRetiredMirror(const std::filesystem::path &mirror, const FileSystem &files = nativeFileSystem());

} // namespace kestrane::backup
