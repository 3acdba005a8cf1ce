#pragma once

#include "base/backup_manifest.h"
#include "base/file_ops.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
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
// A kill can leave either behind; repairBackupFolder at start and the next copy into the
// same place remove them (and put a retired mirror back if "current-save" itself is
// missing). Listings of backups should show only names for which isFinishedBackupName()
// holds.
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

// A whole operation that stopped. Nothing it wrote carries a final name; what() is a
// sentence a player understands ("The backup drive is full: 1.2 GB needed, 300 MB free").
class BackupFailure : public std::runtime_error {
public:
    enum class Reason {
        OutOfSpace, // the target drive is full, or would be
        Device, // a drive failed or went away
        SourceMissing, // the save folder is not there
        SourceChanged, // the save folder was moved or deleted while it was copied
        FolderBusy, // another Kestrane works in the backup folder
        Stopped, // the program is ending
        Entry, // one entry could not be copied where every entry must be (a restore)
        InUse, // a file or folder is open in another program
        NotAllowed, // the file system refuses the change (permissions, or a file open on Windows)
        Other, // anything else the OS reports
    };
    BackupFailure(Reason reason, const std::string &message)
        : std::runtime_error(message)
        , m_reason(reason)
    {
    }
    Reason reason() const noexcept { return m_reason; }

private:
    Reason m_reason;
};

// The failure of a whole operation (a restore, a delete) from an OS error, in a player's
// words: `doing` says what was under way ("Could not move the save folder aside").
BackupFailure failureFrom(const std::system_error &error, const std::string &doing);

// A file another program held open: skipped, and the mirror keeps its previous copy.
struct SkippedFile {
    std::string source; // as logged
    std::string target; // where its copy should have gone
};

// An entry that failed for a reason of its own (permissions, a name too long, ...).
struct FailedEntry {
    std::string source;
    std::string target;
    std::string reason;
};

// What a copy did. Only a report without failed entries is a good backup; files in use
// are expected while the game runs and do not spoil it.
struct CopyReport {
    std::vector<SkippedFile> skipped;
    std::vector<FailedEntry> failed;
    std::uint64_t files = 0; // files copied
    std::uint64_t bytes = 0; // bytes copied (written)
    std::uint64_t linkedFiles = 0; // unchanged files shared with the previous mirror
    std::uint64_t linkedBytes = 0;
    std::uint64_t gone = 0; // files deleted by the game while we copied
    bool sourceMissing = false; // a mirror refresh that found no save folder: nothing copied
    bool refreshedInPlace = false; // the mirror folder could not be swapped (see syncCurrentSave)
    bool linksFailed = false; // the drive refused a hard link: copies only, from then on
    std::string snapshot; // where the replaced mirror was kept (options.historyName)
    std::string folder; // the folder a timestamped copy made, under its final name
    // Entries (relative paths) that still changed in the last pass over the saves: the copy
    // holds no one moment of them. Empty for a copy that settled.
    std::vector<std::string> unsettled;
    bool isComplete() const { return failed.empty() && !sourceMissing && unsettled.empty(); }
};

using FileCopier = std::function<void(const std::filesystem::path &from, const std::filesystem::path &to)>;

// How far a copy has come. The totals are measured before copying (the same walk as the
// space check); zero when they were not measured.
struct CopyProgress {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t totalFiles = 0;
    std::uint64_t totalBytes = 0;
};
// Called on the copying thread after every file; it must be quick (throttle on its side).
using ProgressSink = std::function<void(const CopyProgress &)>;

struct TreeSize {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // Of bytes, what a linked refresh takes from the current mirror instead of writing.
    std::uint64_t sharedBytes = 0;
};

// How a finished copy is made durable before it gets its final name.
enum class FlushMode {
    Platform, // one flush of the volume where the OS has it, otherwise each file
    PerFile, // each file as it is written
    None, // for benchmarks only
};

struct CopyOptions {
    // Folders that a copy never descends into, even when they lie inside the source:
    // the backup folder, so that a save folder holding it is not copied into itself.
    std::vector<std::string> keepOut;
    // Copies one file, replacing the target; empty means the platform's copy.
    FileCopier copyFile;
    FlushMode flush = FlushMode::Platform;
    // Checks the room on the target before writing anything.
    bool checkSpace = true;
    // Every entry must be copied; the first that is not fails the whole copy (a restore).
    bool strict = false;
    // Set from another thread to end the copy at the next entry (the program is closing).
    const std::atomic<bool> *stop = nullptr;
    ProgressSink progress;
    // After the walk, the saves are read again and whatever changed meanwhile is copied again,
    // for up to this many passes; 0 takes the walk as it was (benchmarks).
    int settlePasses = 3;
    // The source's size when it was already measured (the space check): progress then
    // takes its totals from here instead of walking the tree a second time.
    std::optional<TreeSize> measured;
    // Mirror refresh only: a file whose size and last write time equal those of its copy in
    // the current mirror is hard-linked from there instead of copied. The first refresh of
    // a run leaves this off, so a change that kept size and time cannot outlive one run.
    bool linkUnchanged = false;
    // Links one file; empty means fileops::hardLink (a seam for tests).
    FileCopier linkFile;
    // Renames the current mirror aside for the swap; empty means fileops::rename (a seam).
    FileCopier renameFolder;
    // Mirror refresh only: the mirror it replaces is kept, by one rename, as
    // <backup folder>/mirror-history/<historyName> ("<timestamp>_savefile", the time of that
    // mirror) instead of being removed. With linkUnchanged it shares every unchanged file
    // with the new mirror, so it costs only what changed. A name already taken gives way
    // to the next free second.
    std::string historyName;
    // Receives the checksum of every file the copy writes or links, by its path relative to
    // the target, taken from the bytes the copy reads anyway (a linked file takes the one
    // recorded for the file it links to).
    manifest::Entries *checksums = nullptr;
    // takeTimestampedCopy and syncCurrentSave keep a checksum list beside the finished copy
    // (see backup_manifest.h); a snapshot of the history keeps the one of its mirror.
    bool recordChecksums = true;
    // Called when the copy does not fit on the drive: frees what may go (old mirror
    // snapshots) and returns false once nothing more can. The room is measured again after
    // each call; the copy is refused only when nothing more can go.
    std::function<bool()> makeRoom;
};

// True only when a folder (not a file) is at the path, following links.
bool folderExists(const std::string &path);
// Creates the folder and every missing folder above it; throws where that is impossible.
void createFolderWithParents(const std::string &path);

// The files and bytes a copy of source would write, with the copy's own guards. With
// `linkFrom` (the current mirror), sharedBytes counts the files a linked refresh would link.
TreeSize measureTree(
    const std::string &source, const std::vector<std::string> &keepOut = {}, const std::string &linkFrom = {});
// Throws BackupFailure(OutOfSpace) when the bytes of `size` that are not shared do not fit
// on the drive of `targetFolder` (or its nearest existing parent). When the saves share that
// drive, room for the game to write them once more (all of them) is kept free as well.
void checkSpace(const std::string &source, const std::string &targetFolder, const TreeSize &size);
// "1.2 GB", "300 MB", "512 B".
std::string formatByteSize(std::uint64_t bytes);

// Copies the tree under source into target: depth first, one file at a time, links
// followed. Errors are sorted by fileops::classifyError: a file in use is logged
// ("Skipped locked file: " and its path) and reported; a file the game deleted meanwhile
// is left out; a full drive or a failing device stops the copy with BackupFailure; any
// other error on one entry is logged and reported, and the copy goes on. The save folder
// moved or deleted during the walk fails the copy. A missing source does nothing. Folders
// in keepOut, the target itself, and links back into a folder on the current path are
// passed over with a log line. Nothing is flushed; see flushCopy.
CopyReport copyDirectory(const std::string &source, const std::string &target, const CopyOptions &options = {});
// Makes a copied folder durable as options.flush says.
void flushCopy(const std::string &folder, const CopyOptions &options);

// Copies source to parent/<timestamp>_savefile through parent/<timestamp>_savefile.incomplete,
// which gets the final name only once complete and flushed; on any failure the work folder
// is removed and the error rises. A finished folder is never entered again: when the name is
// taken the copy becomes <timestamp>_savefile-2 (-3, ...); report.folder says which name it
// got. Leftover incomplete copies in
// parent are removed first (the caller holds the backup folder's lock). A missing source
// fails with BackupFailure(SourceMissing) and creates nothing.
CopyReport takeTimestampedCopy(
    const std::string &source, const std::string &parent, std::string_view timestamp, const CopyOptions &options = {});

// Rebuilds the mirror `target` from source without ever leaving it empty or incomplete: the
// new mirror is built beside it (unchanged files linked from the current one when
// options.linkUnchanged; a link that fails turns links off for the rest of the refresh and
// the file is copied), a file that cannot be copied keeps its copy from the previous
// mirror, then the two are swapped and the old one removed. When the current mirror cannot
// be renamed (on Windows: a file in it is open in another program), the complete build is
// moved into it file by file instead (report.refreshedInPlace). Any failure that stops
// the copy leaves the previous mirror exactly as it was. A missing source keeps the
// previous mirror (creating an empty one if there is none) and says so in the report.
CopyReport syncCurrentSave(const std::string &source, const std::string &target, const CopyOptions &options = {});

// Whether files in `folder` can have a second name (hard links: not on FAT32, exFAT, most
// network shares), found by linking a small probe file there with `linkFile` (empty means
// fileops::hardLink). None when the probe itself cannot be written (a full or read-only
// drive): no answer to keep. The caller holds the backup folder's lock.
inline constexpr std::string_view linkProbeName = ".kestrane-link-probe";
std::optional<bool> canLinkFiles(const std::string &folder, const FileCopier &linkFile = {});

inline constexpr std::string_view lockFileName = ".kestrane.lock";
// Holds the backup folder for one Kestrane while it copies, refreshes or restores there,
// waiting up to `wait` for another to finish; then BackupFailure(FolderBusy). A lock left
// by a program that died is taken over at once.
fileops::ExclusiveLock lockBackupFolder(
    const std::string &backupFolder, std::chrono::milliseconds wait = std::chrono::seconds(10));

// Thins out the snapshots under historyFolder as of `now` ("YYYYMMDD_HHMMSS"): all of the
// last 2 hours are kept, then the newest of each hour of the last 24 hours; older ones go,
// oldest first. A snapshot named after `now` (the clock was set back) counts as taken now.
// Then, oldest first by the time the history recorded for each (the folder's write time,
// which a kept snapshot never sets back), until the bytes that only the history holds (files
// not shared with `mirror`) are at most capBytes and the drive keeps `keepFree` bytes free;
// the newest snapshot always stays. Each snapshot is renamed to a work name before it is
// removed, so a kill never leaves a partial snapshot under a final name. Returns the
// snapshots removed. Caller holds the lock.
std::vector<std::string> pruneHistory(const std::string &historyFolder, const std::string &mirror,
    const std::string &now, std::uint64_t capBytes, std::uint64_t keepFree);
// Removes the oldest snapshot under historyFolder, in the cap's order, never the newest:
// for CopyOptions::makeRoom. False when there was nothing to remove.
bool removeOldestSnapshot(const std::string &historyFolder);

// Puts right what a killed program left in the backup folder: a retired mirror without a
// mirror goes back, every work folder of a copy is removed. The caller holds the lock.
void repairBackupFolder(const std::string &backupFolder);

} // namespace kestrane::backup
