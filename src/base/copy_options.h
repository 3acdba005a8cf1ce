#pragma once

// What a copy is asked to do and what it reports; shared by every copying routine.

#include "base/backup_manifest.h"
#include "base/mirror_owner.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::backup {

class FileSystem;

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
    // The target drive ignores case and another file of the saves holds the name: the copy
    // at `target` is that other file's, never this one's previous copy.
    bool caseClash = false;
};

// What a copy did. Only a report without failed entries is a good backup; files in use
// are expected while the game runs and do not spoil it.
struct CopyReport {
    std::vector<SkippedFile> skipped;
    std::vector<FailedEntry> failed;
    std::uint64_t files = 0; // files copied
    std::uint64_t bytes = 0; // bytes copied (written)
    std::uint64_t linkedFiles = 0; // unchanged files shared with the previous mirror or copy
    std::uint64_t linkedBytes = 0;
    std::uint64_t gone = 0; // files deleted by the game while we copied
    bool sourceMissing = false; // a mirror refresh that found no save folder: nothing copied
    bool refreshedInPlace = false; // the mirror folder could not be swapped (see syncCurrentSave)
    bool linksFailed = false; // the drive refused a hard link: copies only, from then on
    std::string snapshot; // where the replaced mirror was kept (options.historyName)
    std::string folder; // the folder a timestamped copy made, under its final name
    // What was removed to make room for the copy (old mirror snapshots): the player is told.
    std::vector<std::string> roomMade;
    // A mirror refresh that kept history: why the saves look damaged next to the snapshot it
    // kept, which is then kept out of thinning; empty when they do not.
    std::string savesDamage;
    // Entries (relative paths) that still changed in the last pass over the saves: the copy
    // holds no one moment of them. Empty for a copy that settled.
    std::vector<std::string> unsettled;
    // Mirror refresh only: whose saves the replaced mirror held, when they were not those of
    // CopyOptions::owner (its mirror then went to `snapshot`, under its owner's name).
    std::optional<MirrorOwner> otherOwner;
    bool isComplete() const { return failed.empty() && !sourceMissing && unsettled.empty(); }
};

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

// What may go to make room for a copy that does not fit: old mirror snapshots, and copies a
// keep policy lets go. Asked with the bytes the copy lacks, it frees that much, or nothing at
// all when it cannot, and returns what it removed.
class RoomMaker {
public:
    virtual ~RoomMaker() = default;
    virtual std::vector<std::string> makeRoom(std::uint64_t lacking) const = 0;
};

struct CopyOptions {
    // Folders that a copy never descends into, even when they lie inside the source:
    // the backup folder, so that a save folder holding it is not copied into itself.
    std::vector<std::string> keepOut;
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
    // a run leaves this off, so a change that kept size and time cannot outlive one run: it
    // then links only a file whose content reads to the checksum the mirror's list has for
    // it (see linkVerified).
    bool linkUnchanged = false;
    // A launch, manual or safety copy into a backup folder (takeTimestampedCopy with its lock):
    // a file whose size, write time and content equal those of its copy in the newest copy
    // read back intact this week (linked_copy.h) is hard-linked from there instead of copied;
    // at least once a week a copy shares nothing. A mirror refresh without linkUnchanged: the
    // same against the current mirror's list, or, where the mirror has none (or there is no
    // mirror, or it holds someone else's saves), against that newest copy (syncCurrentSave
    // with its lock); a tick with no mirror too. False copies every file.
    bool linkVerified = true;
    // The caller's clock (seconds since 1970) for what "this week" is above and for the record
    // of a whole copy; none means the system's now.
    std::optional<std::time_t> now;
    // Mirror refresh only: the mirror it replaces is kept, by one rename, as
    // <backup folder>/mirror-history/<historyName> ("<timestamp>_savefile", the time of that
    // mirror) instead of being removed. It shares every unchanged file with the new mirror
    // (by size and time with linkUnchanged, by content otherwise), so it costs only what
    // changed. A name already taken gives way to the next free second.
    std::string historyName;
    // Receives the checksum of every file the copy writes or links, by its path relative to
    // the target, taken from the bytes the copy reads anyway (a linked file takes the one
    // recorded for the file it links to).
    manifest::Entries *checksums = nullptr;
    // takeTimestampedCopy and syncCurrentSave keep a checksum list beside the finished copy
    // (see backup_manifest.h); a snapshot of the history keeps the one of its mirror.
    bool recordChecksums = true;
    // Asked when the copy does not fit on the drive (see RoomMaker). The room is measured again
    // afterwards; the copy is refused when it still does not fit. None: nothing goes.
    const RoomMaker *roomMaker = nullptr;
    // Mirror refresh only: when the history keeps the replaced mirror, by the caller's clock
    // (seconds since 1970); none means the system's now.
    std::optional<std::time_t> keptAt;
    // Mirror refresh only: whose saves these are. The new mirror is recorded as theirs, and a
    // mirror that holds someone else's saves is kept in the history under that owner's name,
    // never replaced without a trace. None: mirrors are not told apart (no record is written).
    std::optional<MirrorOwner> owner;
    // The file system every step of the copy goes through; null means the OS's own (a seam for
    // tests: tests/support/failing_file_system.h).
    const FileSystem *files = nullptr;
};

} // namespace kestrane::backup
