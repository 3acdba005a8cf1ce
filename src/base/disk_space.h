#pragma once

// What a backup drive can take: room for a copy, and whether it can link files.

#include "base/copy_options.h"
#include "base/file_system.h"
#include "base/folder_lock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kestrane::backup {

// Throws BackupFailure(OutOfSpace) when the bytes of `size` that are not shared do not fit
// on the drive of `targetFolder` (or its nearest existing parent). When the saves share that
// drive, room for the game to write them once more (all of them) is kept free as well.
void checkSpace(const std::string &source, const std::string &targetFolder, const TreeSize &size,
    const FileSystem &files = nativeFileSystem());
// "1.2 GB", "300 MB", "512 B"; with `decimals` given, that many after the point (not for bytes).
std::string formatByteSize(std::uint64_t bytes, int decimals = -1);
// Two sizes for one sentence ("needed, free"), with as many decimals as make them differ
// when they do (up to three).
std::pair<std::string, std::string> formatByteSizesApart(std::uint64_t first, std::uint64_t second);

// Whether files in `folder` can have a second name (hard links: not on FAT32, exFAT, most
// network shares), found by linking a small probe file there. None when the probe itself
// cannot be written (a full or read-only drive): no answer to keep.
std::optional<bool> canLinkFiles(const std::string &folder, const FileSystem &files = nativeFileSystem());
// The same for a backup folder, whose root gets the probe.
std::optional<bool> canLinkFiles(const LockedBackupFolder &folder);

} // namespace kestrane::backup
