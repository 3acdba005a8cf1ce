#pragma once

// The names of everything Kestrane writes under a backup folder, in one place.
//
// Tree under the backup folder B:
//   B/first-boot/<timestamp>_savefile   one complete copy per launch copy
//   B/manual-save/<timestamp>_savefile  one complete copy per manual copy
//   B/current-save                      the mirror, replaced whole by every refresh
//   B/mirror-history/<timestamp>_savefile  a mirror a refresh replaced, sharing unchanged files
//   B/before-restore/<timestamp>_savefile  the saves a restore replaced
// Beside a finished copy <name>: <name>.xxh128 (its checksums), <name>.missing.txt (entries it
// lacks) and, in the history, <name>.own (the files only it holds), <name>.kept (when it was
// kept) and <name>.damaged (kept because the saves were damaged after it). Beside a launch,
// manual or safety copy: <name>.verified (its last reading against its list) and
// <name>.linked (it shares files with an earlier copy, named there).
//
// A folder with a final name is always complete. Work in progress lives beside it:
//   <final name>.incomplete   a copy being written; renamed to the final name when done
//   current-save.old          the previous mirror, between the swap and its removal, where
//                             no history keeps it (otherwise it goes straight to its
//                             history name); "current-save.old.missing.txt" and
//                             "current-save.old.xxh128" are its lists meanwhile
// A kill can leave either behind; repairBackupFolder at start and the next copy into the
// same place remove a work folder, while a retired mirror is never removed: it is put back
// if "current-save" itself is missing, and otherwise kept in "mirror-history". Listings of
// backups should show only names for which isFinishedBackupName() holds.

#include <optional>
#include <string>
#include <string_view>

namespace kestrane::backup {

inline constexpr std::string_view firstBootFolder = "first-boot";
inline constexpr std::string_view currentSaveFolder = "current-save";
inline constexpr std::string_view manualSaveFolder = "manual-save";
inline constexpr std::string_view beforeRestoreFolder = "before-restore";
inline constexpr std::string_view mirrorHistoryFolder = "mirror-history";
inline constexpr std::string_view savefileSuffix = "_savefile";
inline constexpr std::string_view incompleteSuffix = ".incomplete";
inline constexpr std::string_view retiredSuffix = ".old";
// Beside a finished copy that lacks entries of the saves: "<name>.missing.txt" lists them.
inline constexpr std::string_view missingSuffix = ".missing.txt";
// Beside a mirror snapshot: "<name>.own" lists the files only it (of the history's newer
// snapshots and the mirror) holds, so that thinning need not walk every snapshot again.
inline constexpr std::string_view ownListSuffix = ".own";
// Beside a mirror snapshot: "<name>.kept" holds when the history kept it, which orders the
// history and is never written again; "<name>.damaged" marks one kept because the saves
// were damaged after it (thinning and making room leave it alone).
inline constexpr std::string_view keptRecordSuffix = ".kept";
inline constexpr std::string_view damageMarkSuffix = ".damaged";
// Beside a launch, manual or safety copy that shares files with an earlier copy: which one
// (see linked_copy.h). Published before the copy gets its final name, so that a finished copy
// without it shares nothing.
inline constexpr std::string_view linkedRecordSuffix = ".linked";
// In the history: the largest the saves have been on the last days they were refreshed.
inline constexpr std::string_view savesSizeRecordName = ".kestrane-saves-size";
inline constexpr std::string_view lockFileName = ".kestrane.lock";
// A probe file for canLinkFiles, removed at once (and by repairBackupFolder after a kill).
inline constexpr std::string_view linkProbeName = ".kestrane-link-probe";

// "<timestamp>_savefile"; from the second copy with the same timestamp on (two copies in one
// second, or a clock set back), "<timestamp>_savefile-2", "-3", ...
std::string timestampedFolderName(std::string_view timestamp, int sequence = 1);
// What a finished copy's name says: the timestamp of its content and its place among the
// copies of that timestamp (1 for the plain name).
struct BackupName {
    std::string timestamp;
    int sequence = 1;
};
std::optional<BackupName> parseBackupName(std::string_view name);
// True for "<timestamp>_savefile" (digits, "_", six digits, "_savefile"), optionally followed
// by "-<n>" (n from 2): a complete copy.
bool isFinishedBackupName(std::string_view name);
// parent/<timestamp>_savefile, or the first free of "-2", "-3", ...: where a new copy of that
// timestamp goes.
std::string freeBackupFolder(const std::string &parent, std::string_view timestamp);
// True for the work-in-progress names above, which never hold a complete backup to restore.
bool isTemporaryBackupName(std::string_view name);

} // namespace kestrane::backup
