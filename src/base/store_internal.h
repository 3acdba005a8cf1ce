#pragma once

// Helpers shared by the backup rooms (copy, mirror, history, repair); not for callers outside
// src/base.

#include "base/backup_failure.h"
#include "base/backup_manifest.h"
#include "base/copy_options.h"
#include "base/file_ops.h"
#include "base/file_system.h"

#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrane::backup {

namespace fs = std::filesystem;

bool isDigits(std::string_view text);
bool endsWith(std::string_view text, std::string_view suffix);
bool isFolder(const fs::path &path);
std::string absoluteText(const std::string &path);
std::string reasonOf(const std::error_code &error);
[[noreturn]] void failWhole(fileops::ErrorKind kind, const std::string &path, const std::error_code &error);
bool stopsEverything(fileops::ErrorKind kind);
// The OS error of a failed file operation; anything else is no fault of one entry and
// rises unchanged, ending the copy.
std::error_code codeOf(std::exception_ptr error);
// The part of a walked path below the walk's root (whose text is `rootLength` long).
std::string relativeAfter(const std::string &path, std::size_t rootLength);
// Removes a leftover of an interrupted copy; what cannot be removed is logged and left.
bool removeLeftover(const fs::path &path, const FileSystem &files = nativeFileSystem());
// Clean-up after a failure must not hide the failure itself.
void removeQuietly(const fs::path &path, const FileSystem &files = nativeFileSystem());
// Anything at all under this name, a broken link included, makes it taken.
bool nameTaken(const fs::path &path);
// The path of an entry under `root`, relative and with "/", as lists of entries keep it.
std::string relativeKey(const std::string &root, const std::string &entry);
void withParentKeptOut(CopyOptions &options, const std::string &folder);
fs::path nearestExisting(fs::path path);
// Checksum lists are an aid to the player, never a reason to fail a backup: a list that
// cannot be written leaves the backup without one, which verification says plainly.
void writeChecksums(
    const fs::path &backup, const manifest::Entries &entries, const FileSystem &files = nativeFileSystem());
// The same list in two steps, for a copy flushed by one flush of its volume: written under its
// work name before that flush (which makes it durable with the copy), then renamed beside the
// copy once the copy has its final name. False (logged, nothing left) when it cannot be written.
bool stageChecksums(const fs::path &backup, const manifest::Entries &entries, const FileSystem &files);
void publishStagedChecksums(const fs::path &backup, const FileSystem &files);
void unstageChecksums(const fs::path &backup, const FileSystem &files);
void removeChecksums(const fs::path &backup, const FileSystem &files = nativeFileSystem());
void moveChecksums(const fs::path &from, const fs::path &to, const FileSystem &files = nativeFileSystem());
// What a walk read of each folder, by the folder's path as the walk named it: handed from the
// space check's walk to the copy's, so that the tree is read once before it is copied.
using FolderListings = std::map<std::string, std::vector<fileops::FolderEntry>>;
// measureTree that also keeps each listing it read whole in `listings`.
TreeSize measureAndList(const std::string &source, const std::vector<std::string> &keepOut, const std::string &linkFrom,
    FolderListings &listings);
// copyDirectory, with unchanged files linked from `previousRoot` (the current mirror) whose
// checksums come from `previousChecksums` when known.
// `written` receives the checksum-list path of every file the copy wrote rather than linked.
// With `checkContent`, a file is linked only when `previousChecksums` lists it and its source
// reads to that checksum. A folder found in `listed` (measureAndList's, just before) is not
// read again; the copy takes its listing out.
CopyReport copyTree(const std::string &source, const std::string &target, const CopyOptions &options,
    const std::string &previousRoot, const manifest::Entries *previousChecksums = nullptr,
    std::vector<std::string> *written = nullptr, bool checkContent = false, FolderListings *listed = nullptr);
// Removes the work folders of copies under `parent` and missing-file lists without a copy.
void removeIncompleteCopies(const fs::path &parent, const FileSystem &files = nativeFileSystem());
// Has options.roomMaker free what `size` lacks on the drive of targetFolder, all of it or
// nothing; then throws BackupFailure(OutOfSpace) if it still does not fit. Returns what was
// removed to make room.
std::vector<std::string> ensureRoom(
    const std::string &source, const std::string &targetFolder, const TreeSize &size, const CopyOptions &options);
// True when the drive of targetFolder has room for saves of `savesBytes` twice over, and more:
// a copy there needs no measuring first.
bool hasRoomToSpare(
    const std::string &source, const std::string &targetFolder, std::uint64_t savesBytes, const FileSystem &files);
// The file system a copy with these options works on.
inline const FileSystem &filesOf(const CopyOptions &options)
{
    return options.files ? *options.files : nativeFileSystem();
}
// The history's naming rule (mirror_history.cpp), used by a refresh.
std::optional<fs::path> freeSnapshotPath(const fs::path &history, const std::string &name);
// A file of a snapshot, by its path relative to it ("/" between names), with its size.
struct HistoryFile {
    std::string path;
    std::uint64_t size = 0;
};
// After a refresh kept the replaced mirror as `snapshot`: records when, and which of its
// files the new `mirror` does not share (`own`; measured by reading both trees when none).
// `keptAt` is the caller's clock (CopyOptions::keptAt); none means now.
void recordKeptSnapshot(const fs::path &history, const fs::path &snapshot,
    const std::optional<std::vector<HistoryFile>> &own, const fs::path &mirror, const FileSystem &files,
    std::optional<std::time_t> keptAt = std::nullopt);
// A refresh that kept no snapshot may have replaced files the newest snapshot shared with the
// mirror: its record is measured again at the next thinning.
void forgetNewestRecord(const fs::path &history, const FileSystem &files);

} // namespace kestrane::backup
