#include "base/mirror_history.h"

#include "base/backup_layout.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/store_internal.h"
#include "base/timestamp.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <tuple>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

std::optional<std::time_t> timeOfStamp(const std::string &stamp)
{
    std::tm local {};
    if (std::sscanf(stamp.c_str(), "%4d%2d%2d_%2d%2d%2d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
            &local.tm_min, &local.tm_sec)
        != 6)
        return std::nullopt;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == std::time_t(-1))
        return std::nullopt;
    return t;
}

struct Snapshot {
    std::time_t named; // the time in its name: when that mirror was made
    fs::file_time_type recorded; // when the history kept it (its folder's write time)
    fs::path path;
};

std::time_t toTimeT(fs::file_time_type time)
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()
        + std::chrono::duration_cast<std::chrono::system_clock::duration>(time - fs::file_time_type::clock::now()));
}

// The finished snapshots, oldest first by the time the history recorded for them: the name
// cannot say, since the clock that named them may have been set back since.
std::vector<Snapshot> listSnapshots(const fs::path &history)
{
    std::vector<Snapshot> snapshots;
    std::error_code error;
    for (fs::directory_iterator it(history, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = fileops::toUtf8(it->path().filename());
        if (!isFinishedBackupName(name) || !isFolder(it->path()))
            continue;
        const auto named = timeOfStamp(name);
        std::error_code timeError;
        const fs::file_time_type recorded = fs::last_write_time(it->path(), timeError);
        if (named)
            snapshots.push_back({ *named, timeError ? fs::file_time_type::min() : recorded, it->path() });
    }
    std::sort(snapshots.begin(), snapshots.end(), [](const Snapshot &a, const Snapshot &b) {
        return std::tie(a.recorded, a.named, a.path) < std::tie(b.recorded, b.named, b.path);
    });
    return snapshots;
}

} // namespace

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

// Records when the history kept a snapshot: now, and after every other snapshot whatever the
// clock says, so that the cap's order holds after the clock was set back. A mirror made days
// ago and kept now counts from now: it is the state the saves had when this run began.
void keepRecordedOrder(const fs::path &history, const fs::path &snapshot)
{
    fs::file_time_type recorded = fs::file_time_type::clock::now();
    // Two seconds: some systems read folder times to the whole second only.
    for (const Snapshot &other : listSnapshots(history))
        if (other.path != snapshot && other.recorded >= recorded)
            recorded = other.recorded + std::chrono::seconds(2);
    try {
        fileops::setWriteTime(snapshot, recorded);
    } catch (const std::system_error &error) {
        logLine(std::string("Could not record when the mirror was kept in the history: ") + error.what());
    }
}

namespace {

// Renamed to a work name first, so that a kill never leaves a partial snapshot under a
// final name.
bool removeSnapshot(const fs::path &snapshot)
{
    const fs::path work = fileops::fromUtf8(fileops::toUtf8(snapshot) + std::string(incompleteSuffix));
    try {
        fileops::rename(snapshot, work);
        removeChecksums(snapshot);
        fileops::removeTree(work);
        return true;
    } catch (const std::exception &e) {
        logLine(std::string("Could not remove an old mirror snapshot: ") + e.what());
        return false;
    }
}

// Files reachable under `folder`, by identity, with their sizes.
void collectFiles(const fs::path &folder, std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> &files)
{
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::error_code statError;
        const fileops::EntryInfo info = fileops::statEntry(it->path(), statError);
        if (statError || info.kind != fileops::EntryKind::File)
            continue;
        if (const auto id = fileops::folderId(it->path()))
            files[{ id->device, id->index }] = info.size;
    }
}

} // namespace

std::vector<std::string> pruneHistory(const std::string &historyFolder, const std::string &mirror,
    const std::string &now, std::uint64_t capBytes, std::uint64_t keepFree)
{
    const auto nowTime = timeOfStamp(now);
    if (!nowTime)
        return {};
    const std::vector<Snapshot> snapshots = listSnapshots(fileops::fromUtf8(historyFolder));

    std::vector<std::string> removed;
    auto remove = [&](const fs::path &snapshot) {
        removeSnapshot(snapshot);
        removed.push_back(fileops::toUtf8(snapshot));
    };

    // The 2-hour / 24-hour rule: within a clock hour older than 2 hours, the newest stays.
    // A snapshot counts from when it was kept (or made, if later); a time in the future counts
    // as now: it was taken before the clock went back. The newest always stays.
    std::vector<std::time_t> counted;
    for (const Snapshot &snapshot : snapshots)
        counted.push_back(std::min(snapshot.recorded == fs::file_time_type::min()
                ? snapshot.named
                : std::max(snapshot.named, toTimeT(snapshot.recorded)),
            *nowTime));
    std::vector<Snapshot> kept;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const std::time_t t = counted[i];
        const double age = std::difftime(*nowTime, t);
        const bool newestOfItsHour = std::none_of(
            counted.begin(), counted.end(), [t](std::time_t other) { return other > t && other / 3600 == t / 3600; });
        if (i + 1 == snapshots.size() || age <= 2 * 3600 || (age <= 24 * 3600 && newestOfItsHour))
            kept.push_back(snapshots[i]);
        else
            remove(snapshots[i].path);
    }

    // The cap, oldest first: bytes only the history holds, and the room the next copy needs.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> inMirror;
    collectFiles(fileops::fromUtf8(mirror), inMirror);
    auto historyOnlyBytes = [&] {
        std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> inHistory;
        for (const Snapshot &snapshot : kept)
            collectFiles(snapshot.path, inHistory);
        std::uint64_t bytes = 0;
        for (const auto &[id, size] : inHistory)
            bytes += inMirror.count(id) ? 0 : size;
        return bytes;
    };
    auto freeBytes = [&] {
        std::error_code spaceError;
        const fs::space_info space = fs::space(fileops::fromUtf8(historyFolder), spaceError);
        return spaceError ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(space.available);
    };
    // The newest snapshot is what undoes a damage the last refresh caught: it stays.
    while (kept.size() > 1 && (historyOnlyBytes() > capBytes || freeBytes() < keepFree)) {
        remove(kept.front().path);
        kept.erase(kept.begin());
    }
    return removed;
}

bool removeOldestSnapshot(const std::string &historyFolder)
{
    const std::vector<Snapshot> snapshots = listSnapshots(fileops::fromUtf8(historyFolder));
    if (snapshots.size() < 2 || !removeSnapshot(snapshots.front().path))
        return false;
    logLine("Removed an old mirror snapshot to make room: " + fileops::toUtf8(snapshots.front().path));
    return true;
}

} // namespace kestrane::backup
