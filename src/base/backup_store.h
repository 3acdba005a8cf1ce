#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The folder tree under the backup folder and the routines that write it. Paths are UTF-8
// text in the platform's native form; every routine blocks and is meant for a worker thread.
//
// Tree under the backup folder B:
//   B/first-boot/<timestamp>_savefile   one complete copy per launch copy
//   B/manual-save/<timestamp>_savefile  one complete copy per manual copy
//   B/current-save                      the mirror, replaced whole by every refresh
//
// A folder with a final name is always complete. Work in progress lives beside it:
//   <final name>.incomplete   a copy being written; renamed to the final name when done
//   current-save.old          the previous mirror, between the swap and its removal
// A kill can leave either behind; the next copy into the same place removes them (and puts
// a retired mirror back if "current-save" itself is missing). Listings of backups should
// show only names for which isFinishedBackupName() holds.
namespace kestrane::backup {

inline constexpr std::string_view firstBootFolder = "first-boot";
inline constexpr std::string_view currentSaveFolder = "current-save";
inline constexpr std::string_view manualSaveFolder = "manual-save";
inline constexpr std::string_view savefileSuffix = "_savefile";
inline constexpr std::string_view incompleteSuffix = ".incomplete";
inline constexpr std::string_view retiredSuffix = ".old";

// "<timestamp>_savefile".
std::string timestampedFolderName(std::string_view timestamp);
// True for "<timestamp>_savefile" (digits, "_", six digits, "_savefile"): a complete copy.
bool isFinishedBackupName(std::string_view name);
// True for the work-in-progress names above, which never hold a complete backup to restore.
bool isTemporaryBackupName(std::string_view name);

struct SkippedFile {
    std::string source; // as logged
    std::string target; // where its copy should have gone
};

struct CopyReport {
    std::vector<SkippedFile> skipped;
};

using FileCopier = std::function<void(const std::filesystem::path &from, const std::filesystem::path &to)>;

struct CopyOptions {
    // Folders that a copy never descends into, even when they lie inside the source:
    // the backup folder, so that a save folder holding it is not copied into itself.
    std::vector<std::string> keepOut;
    // Copies one file, replacing the target; empty means the platform's copy.
    FileCopier copyFile;
};

// True only when a folder (not a file) is at the path, following links.
bool folderExists(const std::string &path);
// Creates the folder and every missing folder above it; throws where that is impossible.
void createFolderWithParents(const std::string &path);

// Copies the tree under source into target: depth first, one file at a time, links
// followed. A file that cannot be copied is logged ("Skipped locked file: " and its path)
// and reported; every other error is thrown and what was copied stays. A missing source
// does nothing. Folders in keepOut, the target itself, and links back into a folder on
// the current path are passed over with a log line.
CopyReport copyDirectory(const std::string &source, const std::string &target, const CopyOptions &options = {});

// Copies source to parent/<timestamp>_savefile through parent/<timestamp>_savefile.incomplete,
// which gets the final name only once complete. An existing final folder (a second copy
// within the same second) takes the new files in, each replaced in one step. Leftover
// incomplete copies in parent are removed first. A missing source creates nothing.
CopyReport takeTimestampedCopy(
    const std::string &source, const std::string &parent, std::string_view timestamp, const CopyOptions &options = {});

// Rebuilds the mirror `target` from source without ever leaving it empty or incomplete: the
// new mirror is built beside it, a file that cannot be copied keeps its copy from the
// previous mirror, then the two are swapped and the old one removed. A missing source keeps
// the previous mirror (creating an empty one if there is none).
CopyReport syncCurrentSave(const std::string &source, const std::string &target, const CopyOptions &options = {});

} // namespace kestrane::backup
