#include "base/mirror_history.h"

#include "base/backup_layout.h"
#include "base/debug_log.h"
#include "base/disk_space.h"
#include "base/file_ops.h"
#include "base/history_records_internal.h"
#include "base/store_internal.h"
#include "base/timestamp.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

namespace fs = std::filesystem;

namespace kestrane::backup {

// Two mirrors named in one second (a clock set back, two runs in a row): the later one
// takes the next free second rather than being dropped.
std::optional<fs::path> freeSnapshotPath(const fs::path &history, const std::string &name)
{
    fs::path path = history / fileops::fromUtf8(name);
    const std::string stamp = name.substr(0, name.size() - std::min(name.size(), savefileSuffix.size()));
    const auto named = timeOfStamp(stamp);
    for (int next = 1; named && next <= 60 && fs::exists(fs::symlink_status(path)); ++next)
        path = history / fileops::fromUtf8(timestampedFolderName(localTimestamp(*named + next)));
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error)))
        return std::nullopt;
    return path;
}

namespace {

// Renamed to a work name first, so that a kill never leaves a partial snapshot under a
// final name.
bool removeSnapshot(const fs::path &snapshot, const FileSystem &files)
{
    const fs::path work = fileops::fromUtf8(fileops::toUtf8(snapshot) + std::string(incompleteSuffix));
    try {
        files.rename(snapshot, work);
        removeChecksums(snapshot, files);
        for (const std::string_view suffix : { ownListSuffix, keptRecordSuffix, damageMarkSuffix }) {
            try {
                files.removeFile(besideSnapshot(snapshot, suffix));
            } catch (const std::exception &) {
                // A record beside no snapshot goes with the next thinning.
            }
        }
        files.removeTree(work);
        return true;
    } catch (const std::exception &e) {
        logLine(std::string("Could not remove an old mirror snapshot: ") + e.what());
        return false;
    }
}

// Records of snapshots that are gone (deleted by the player, a kill during a removal): one
// left would be taken for the record of a later snapshot of the same name. And records a
// kill left half written.
void removeOrphanRecords(const fs::path &history, const FileSystem &files)
{
    std::error_code error;
    for (fs::directory_iterator it(history, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = fileops::toUtf8(it->path().filename());
        for (const std::string_view suffix : { keptRecordSuffix, damageMarkSuffix }) {
            if (endsWith(name, suffix)) {
                const std::string copy = name.substr(0, name.size() - suffix.size());
                if (isFinishedBackupName(copy) && !nameTaken(history / fileops::fromUtf8(copy)))
                    removeLeftover(it->path(), files);
            }
            if (endsWith(name, std::string(suffix) + std::string(incompleteSuffix)))
                removeLeftover(it->path(), files);
        }
        if (name == std::string(savesSizeRecordName) + std::string(incompleteSuffix))
            removeLeftover(it->path(), files);
    }
}

// A snapshot of the history with what it alone holds.
struct Kept {
    Snapshot snapshot;
    OwnRecord own;
    bool beforeDamage = false;
};

// The snapshots, oldest first, with what each alone holds from its record; a record that is
// missing, names another neighbour (a kill, a snapshot deleted by hand) or claims what the
// disk does not hold is measured again, once.
std::vector<Kept> loadHistory(const fs::path &history, const fs::path &mirror, const FileSystem &files)
{
    // Records of snapshots deleted by hand, and what a kill left of a removal.
    removeIncompleteCopies(history, files);
    removeOrphanRecords(history, files);
    const std::vector<Snapshot> snapshots = listSnapshots(history, files);
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const bool newest = i + 1 == snapshots.size();
        const fs::path neighbour = newest ? mirror : snapshots[i + 1].path;
        const std::string againstName = newest ? std::string(currentSaveFolder) : nameOf(neighbour);
        std::optional<OwnRecord> own = readOwnRecord(snapshots[i].path);
        if (!own || own->against != againstName) {
            own = measureOwn(snapshots[i].path, neighbour, againstName);
            writeOwnRecord(snapshots[i].path, *own, files);
        }
        kept.push_back({ snapshots[i], std::move(*own), hasDamageMark(snapshots[i].path) });
    }
    return kept;
}

// Takes kept[index] out of the history: what only it held and the next older snapshot holds
// too passes to that one. Returns the bytes that frees; with `onDisk` the snapshot is really
// removed (none when that failed), otherwise this only works out what removing would free.
std::optional<std::uint64_t> takeOut(std::vector<Kept> &kept, std::size_t index, bool onDisk, const FileSystem &files)
{
    Kept &gone = kept[index];
    std::vector<HistoryFile> passed;
    std::uint64_t freed = 0;
    for (const HistoryFile &file : gone.own.files) {
        const fs::path relative = fileops::fromUtf8(file.path);
        if (index > 0 && sameFile(gone.snapshot.path / relative, kept[index - 1].snapshot.path / relative))
            passed.push_back(file);
        else
            freed += file.size;
    }
    const bool removed = !onDisk || removeSnapshot(gone.snapshot.path, files);
    if (removed && index > 0) {
        Kept &older = kept[index - 1];
        older.own.files.insert(older.own.files.end(), passed.begin(), passed.end());
        older.own.against = gone.own.against;
        if (onDisk)
            writeOwnRecord(older.snapshot.path, older.own, files);
    }
    kept.erase(kept.begin() + std::ptrdiff_t(index));
    if (!removed)
        return std::nullopt;
    return freed;
}

// The oldest snapshot that may go to make room or to keep the cap: never the newest, never
// one kept because the saves were damaged after it.
std::optional<std::size_t> oldestRemovable(const std::vector<Kept> &kept)
{
    for (std::size_t i = 0; i + 1 < kept.size(); ++i)
        if (!kept[i].beforeDamage)
            return i;
    return std::nullopt;
}

} // namespace

std::vector<std::size_t> historyToRemove(const std::vector<std::time_t> &counted, std::time_t now, std::time_t interval)
{
    const std::size_t count = counted.size();
    if (count == 0)
        return {};
    interval = std::max<std::time_t>(interval, 1);
    // Ticks come an interval apart while the game runs; a longer gap is a clock moved forward,
    // a sleeping PC or the time between two runs, and counts as two intervals only.
    const auto seen = [longest = 2 * interval](
                          std::time_t from, std::time_t to) { return std::clamp<std::time_t>(to - from, 0, longest); };
    std::vector<std::time_t> counting(count); // when each counts from, on the history's own clock
    std::time_t age = seen(counted.back(), now);
    for (std::size_t i = count; i-- > 0;) {
        if (i + 1 < count)
            age += seen(counted[i], counted[i + 1]);
        counting[i] = now - std::min(age, std::max<std::time_t>(0, now - counted[i]));
    }
    const std::size_t alwaysKept = std::max<std::time_t>(1, (2 * 3600 + interval - 1) / interval);
    std::vector<std::size_t> removed;
    for (std::size_t i = 0; i + alwaysKept < count; ++i) {
        const std::time_t t = counting[i];
        const double aged = std::difftime(now, t);
        const bool newestOfItsHour = std::none_of(
            counting.begin(), counting.end(), [&](std::time_t other) { return other > t && other / 3600 == t / 3600; });
        if (!(aged <= 2 * 3600 || (aged <= 24 * 3600 && newestOfItsHour)))
            removed.push_back(i);
    }
    return removed;
}

std::vector<std::string> pruneHistory(
    const LockedBackupFolder &folder, const std::string &now, const HistoryRules &rules)
{
    const auto nowTime = timeOfStamp(now);
    if (!nowTime)
        return {};
    const FileSystem &files = folder.files();
    const fs::path history = folderPath(folder.folder().history());
    std::vector<Kept> kept = loadHistory(history, fileops::fromUtf8(folder.folder().mirror()), files);

    // What the refresh added is what the cap and the free room may take away.
    std::uint64_t budget = 0;
    const fs::path justKept = rules.justKept.empty() ? fs::path() : folderPath(rules.justKept).filename();
    for (const Kept &snapshot : kept)
        if (!justKept.empty() && snapshot.snapshot.path.filename() == justKept)
            budget = snapshot.own.bytes();

    std::vector<std::string> removed;
    // A snapshot counts from when it was kept (or made, if later); a time in the future counts
    // as now: it was taken before the clock went back.
    std::vector<std::time_t> counted;
    for (const Kept &snapshot : kept)
        counted.push_back(std::max(snapshot.snapshot.named, snapshot.snapshot.kept));
    const std::vector<std::size_t> aged = historyToRemove(counted, *nowTime, rules.interval);
    for (auto it = aged.rbegin(); it != aged.rend(); ++it) {
        if (kept[*it].beforeDamage)
            continue;
        const std::string path = fileops::toUtf8(kept[*it].snapshot.path);
        if (takeOut(kept, *it, true, files))
            removed.push_back(path);
    }

    // The cap, oldest first: bytes only the history holds, and the room the next copy needs.
    auto historyOnly = [&] {
        std::uint64_t bytes = 0;
        for (const Kept &snapshot : kept)
            bytes += snapshot.own.bytes();
        return bytes;
    };
    auto freeBytes = [&] {
        std::error_code spaceError;
        const fs::space_info space = files.freeSpace(history, spaceError);
        return spaceError ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(space.available);
    };
    std::uint64_t taken = 0;
    while (taken < budget && (historyOnly() > rules.capBytes || freeBytes() < rules.keepFree)) {
        const auto oldest = oldestRemovable(kept);
        if (!oldest)
            break;
        const std::string path = fileops::toUtf8(kept[*oldest].snapshot.path);
        if (const auto freed = takeOut(kept, *oldest, true, files)) {
            taken += *freed;
            removed.push_back(path);
        }
    }
    return removed;
}

std::vector<std::string> makeRoomInHistory(const LockedBackupFolder &folder, std::uint64_t needed)
{
    const FileSystem &files = folder.files();
    const fs::path history = folderPath(folder.folder().history());
    std::vector<Kept> kept = loadHistory(history, fileops::fromUtf8(folder.folder().mirror()), files);
    // Worked out first, so that no snapshot goes for a copy that is refused anyway.
    std::vector<Kept> plan = kept;
    std::vector<fs::path> chosen;
    std::uint64_t freed = 0;
    while (freed < needed) {
        const auto oldest = oldestRemovable(plan);
        if (!oldest)
            break;
        chosen.push_back(plan[*oldest].snapshot.path);
        freed += takeOut(plan, *oldest, false, files).value_or(0);
    }
    if (freed < needed) {
        logLine("The mirror history could free " + std::to_string(freed) + " of the " + std::to_string(needed)
            + " bytes a copy needs: nothing removed");
        return {};
    }
    std::vector<std::string> removed;
    for (const fs::path &path : chosen) {
        const auto at = std::find_if(kept.begin(), kept.end(), [&](const Kept &k) { return k.snapshot.path == path; });
        if (at != kept.end() && takeOut(kept, std::size_t(at - kept.begin()), true, files)) {
            logLine("Removed an old mirror snapshot to make room: " + fileops::toUtf8(path));
            removed.push_back(fileops::toUtf8(path));
        }
    }
    return removed;
}

std::uint64_t roomInHistory(const LockedBackupFolder &folder)
{
    const FileSystem &files = folder.files();
    std::vector<Kept> plan
        = loadHistory(folderPath(folder.folder().history()), fileops::fromUtf8(folder.folder().mirror()), files);
    std::uint64_t freed = 0;
    while (const auto oldest = oldestRemovable(plan))
        freed += takeOut(plan, *oldest, false, files).value_or(0);
    return freed;
}

void recordKeptSnapshot(const fs::path &history, const fs::path &snapshot,
    const std::optional<std::vector<HistoryFile>> &own, const fs::path &mirror, const FileSystem &files,
    std::optional<std::time_t> keptAt)
{
    std::vector<Snapshot> others = listSnapshots(history, files);
    std::erase_if(others, [&](const Snapshot &other) { return other.path == snapshot; });
    keepRecordedOrder(snapshot, others, keptAt.value_or(std::time(nullptr)), files);
    try {
        files.removeFile(besideSnapshot(snapshot, damageMarkSuffix)); // of a snapshot deleted by hand
    } catch (const std::exception &e) {
        logLine(std::string("Could not remove an old damage mark: ") + e.what());
    }
    // The snapshot that was newest so far now stands against this one, which holds exactly
    // what the mirror it stood against held: its list stays as it was.
    if (!others.empty()) {
        const fs::path previous = others.back().path;
        if (auto record = readOwnRecord(previous); record && record->against == currentSaveFolder) {
            record->against = nameOf(snapshot);
            writeOwnRecord(previous, *record, files);
        }
    }
    writeOwnRecord(snapshot,
        own ? OwnRecord { std::string(currentSaveFolder), *own }
            : measureOwn(snapshot, mirror, std::string(currentSaveFolder)),
        files);
}

void forgetNewestRecord(const fs::path &history, const FileSystem &files)
{
    const std::vector<Snapshot> snapshots = listSnapshots(history, files);
    if (snapshots.empty())
        return;
    try {
        files.removeFile(ownRecordPath(snapshots.back().path));
    } catch (const std::exception &e) {
        logLine(std::string("Could not forget what a mirror snapshot holds: ") + e.what());
    }
}

} // namespace kestrane::backup
