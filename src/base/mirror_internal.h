/*
 * Declares the steps by which a replaced mirror enters the history: a free place is found for it,
 * then its files are linked there, or the new build is moved into the mirror in place. Lists lie
 * beside a copy, not inside it, so they are moved or removed separately.
 */
#pragma once

// Helpers shared by the mirror's refresh and the keeping of the mirror it replaces; not for
// callers outside src/base.

#include "base/backup_manifest.h"
#include "base/file_system.h"
#include "base/store_internal.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::backup {

namespace fs = std::filesystem;

fs::path missingListPath(const fs::path &copy);
void removeFileQuietly(const fs::path &path, const FileSystem &files);
void removeListsOf(const fs::path &copy, const FileSystem &files);
void copyMissingList(const fs::path &from, const fs::path &to, const FileSystem &files);
// False as well when the folder cannot be read, so an unreadable one never passes for empty.
bool holdsNothing(const fs::path &folder);
std::string snapshotNameOf(const fs::path &mirror);
fs::path historyOf(const fs::path &mirror);
std::optional<fs::path> snapshotPlace(const fs::path &mirror, const std::string &name, const FileSystem &files);
std::vector<HistoryFile> notShared(const fs::path &snapshot, const manifest::Entries &before,
    const manifest::Entries &after, const std::vector<std::string> &written);
void keepByLinks(const fs::path &mirror, const fs::path &snapshot, const FileSystem &files);
std::vector<std::string> updateInPlace(const fs::path &building, const fs::path &mirror, const FileSystem &files);

} // namespace kestrane::backup
