#include "base/mirror_history.h"

#include "base/backup_layout.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/store_internal.h"
#include "base/timestamp.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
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

namespace {

fs::path ownRecordPath(const fs::path &snapshot)
{
    return fileops::fromUtf8(fileops::toUtf8(snapshot) + std::string(ownListSuffix));
}

// Renamed to a work name first, so that a kill never leaves a partial snapshot under a
// final name.
bool removeSnapshot(const fs::path &snapshot, const FileSystem &files)
{
    const fs::path work = fileops::fromUtf8(fileops::toUtf8(snapshot) + std::string(incompleteSuffix));
    try {
        files.rename(snapshot, work);
        removeChecksums(snapshot, files);
        try {
            files.removeFile(ownRecordPath(snapshot));
        } catch (const std::exception &) {
            // A record beside no snapshot goes with the next thinning.
        }
        files.removeTree(work);
        return true;
    } catch (const std::exception &e) {
        logLine(std::string("Could not remove an old mirror snapshot: ") + e.what());
        return false;
    }
}

// The record of a snapshot: the files it holds that `against` (the next newer snapshot, or
// current-save for the newest) does not share. Each file only the history holds is listed
// once, by the newest snapshot that holds it, so these lists add up to what the history alone
// costs, and thinning reads them instead of walking every snapshot again.
struct OwnRecord {
    std::string against;
    std::vector<HistoryFile> files;
    std::uint64_t bytes() const
    {
        std::uint64_t total = 0;
        for (const HistoryFile &file : files)
            total += file.size;
        return total;
    }
};

constexpr std::string_view ownRecordHeader = "kestrane-history-own 1";
constexpr std::uintmax_t largestOwnRecord = 64ull << 20;

// The record is input like any file on the drive: anything odd and it is not used (the
// snapshot is then measured again).
std::optional<OwnRecord> readOwnRecord(const fs::path &snapshot)
{
    const fs::path path = ownRecordPath(snapshot);
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > largestOwnRecord)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != ownRecordHeader)
        return std::nullopt;
    OwnRecord record;
    if (!std::getline(in, line) || line.rfind("against ", 0) != 0)
        return std::nullopt;
    record.against = line.substr(8);
    if (record.against != currentSaveFolder && !isFinishedBackupName(record.against))
        return std::nullopt;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0 || tab > 19 || !isDigits(std::string_view(line).substr(0, tab)))
            return std::nullopt;
        const std::string file = line.substr(tab + 1);
        if (!manifest::isSafeRelativePath(file))
            return std::nullopt;
        record.files.push_back({ file, std::stoull(line.substr(0, tab)) });
    }
    if (!in.eof())
        return std::nullopt;
    return record;
}

// Published: a kill leaves the old record or none, never half of one.
void writeOwnRecord(const fs::path &snapshot, const OwnRecord &record, const FileSystem &files)
{
    const fs::path path = ownRecordPath(snapshot);
    try {
        std::string text = std::string(ownRecordHeader) + "\nagainst " + record.against + '\n';
        for (const HistoryFile &file : record.files)
            text += std::to_string(file.size) + '\t' + file.path + '\n';
        publishFile(files, path, text);
    } catch (const std::exception &e) {
        try {
            files.removeFile(path); // an old record would be trusted in its place
        } catch (const std::exception &) {
        }
        logLine(std::string("Could not record what a mirror snapshot holds: ") + e.what());
    }
}

bool sameFile(const fs::path &a, const fs::path &b)
{
    const auto first = fileops::folderId(a);
    return first && first == fileops::folderId(b);
}

// Measured the long way, for a snapshot without a record that still holds: every file of
// it that `neighbour` does not hold too.
OwnRecord measureOwn(const fs::path &snapshot, const fs::path &neighbour, const std::string &againstName)
{
    OwnRecord record { againstName, {} };
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(snapshot, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code statError;
        const fileops::EntryInfo info = fileops::statEntry(it->path(), statError);
        if (statError || info.kind != fileops::EntryKind::File)
            continue;
        const fs::path relative = it->path().lexically_relative(snapshot);
        if (!sameFile(it->path(), neighbour / relative))
            record.files.push_back({ fileops::toUtf8(relative.generic_u8string()), info.size });
    }
    return record;
}

// Records when the history kept a snapshot: now, and after every other snapshot whatever the
// clock says, so that the cap's order holds after the clock was set back. A mirror made days
// ago and kept now counts from now: it is the state the saves had when this run began.
void keepRecordedOrder(const fs::path &snapshot, const std::vector<Snapshot> &others, const FileSystem &files)
{
    fs::file_time_type recorded = fs::file_time_type::clock::now();
    // Two seconds: some systems read folder times to the whole second only.
    for (const Snapshot &other : others)
        if (other.recorded >= recorded)
            recorded = other.recorded + std::chrono::seconds(2);
    try {
        files.setWriteTime(snapshot, recorded);
    } catch (const std::system_error &error) {
        logLine(std::string("Could not record when the mirror was kept in the history: ") + error.what());
    }
}

std::string nameOf(const fs::path &path)
{
    return fileops::toUtf8(path.filename());
}

} // namespace

std::vector<std::size_t> historyToRemove(const std::vector<std::time_t> &counted, std::time_t now)
{
    std::vector<std::size_t> removed;
    for (std::size_t i = 0; i + 1 < counted.size(); ++i) {
        const std::time_t t = std::min(counted[i], now);
        const double age = std::difftime(now, t);
        const bool newestOfItsHour = std::none_of(counted.begin(), counted.end(),
            [&](std::time_t other) { return std::min(other, now) > t && std::min(other, now) / 3600 == t / 3600; });
        if (!(age <= 2 * 3600 || (age <= 24 * 3600 && newestOfItsHour)))
            removed.push_back(i);
    }
    return removed;
}

std::vector<std::string> pruneHistory(const std::string &historyFolder, const std::string &mirror,
    const std::string &now, std::uint64_t capBytes, std::uint64_t keepFree, const FileSystem &files)
{
    const auto nowTime = timeOfStamp(now);
    if (!nowTime)
        return {};
    const fs::path history = fileops::fromUtf8(historyFolder);
    // Records of snapshots deleted by hand, and what a kill left of a removal.
    removeIncompleteCopies(history, files);
    const std::vector<Snapshot> snapshots = listSnapshots(history);

    // What each snapshot alone holds, from its record; a record that is missing or that
    // names another neighbour (a kill, a snapshot deleted by hand) is measured again, once.
    struct Kept {
        Snapshot snapshot;
        OwnRecord own;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const bool newest = i + 1 == snapshots.size();
        const fs::path neighbour = newest ? fileops::fromUtf8(mirror) : snapshots[i + 1].path;
        const std::string againstName = newest ? std::string(currentSaveFolder) : nameOf(neighbour);
        std::optional<OwnRecord> own = readOwnRecord(snapshots[i].path);
        if (!own || own->against != againstName) {
            own = measureOwn(snapshots[i].path, neighbour, againstName);
            writeOwnRecord(snapshots[i].path, *own, files);
        }
        kept.push_back({ snapshots[i], std::move(*own) });
    }

    std::vector<std::string> removed;
    // What only `index` held and the next older snapshot holds too passes to that one.
    auto remove = [&](std::size_t index) {
        Kept &gone = kept[index];
        if (index > 0) {
            Kept &older = kept[index - 1];
            for (HistoryFile &file : gone.own.files) {
                const fs::path relative = fileops::fromUtf8(file.path);
                if (sameFile(gone.snapshot.path / relative, older.snapshot.path / relative))
                    older.own.files.push_back(std::move(file));
            }
            older.own.against = gone.own.against;
            writeOwnRecord(older.snapshot.path, older.own, files);
        }
        removeSnapshot(gone.snapshot.path, files);
        removed.push_back(fileops::toUtf8(gone.snapshot.path));
        kept.erase(kept.begin() + std::ptrdiff_t(index));
    };

    // The 2-hour / 24-hour rule: within a clock hour older than 2 hours, the newest stays.
    // A snapshot counts from when it was kept (or made, if later); a time in the future counts
    // as now: it was taken before the clock went back. The newest always stays.
    std::vector<std::time_t> counted;
    for (const Snapshot &snapshot : snapshots)
        counted.push_back(snapshot.recorded == fs::file_time_type::min()
                ? snapshot.named
                : std::max(snapshot.named, toTimeT(snapshot.recorded)));
    const std::vector<std::size_t> aged = historyToRemove(counted, *nowTime);
    for (auto it = aged.rbegin(); it != aged.rend(); ++it)
        remove(*it);

    // The cap, oldest first: bytes only the history holds, and the room the next copy needs.
    std::uint64_t historyOnly = 0;
    for (const Kept &snapshot : kept)
        historyOnly += snapshot.own.bytes();
    auto freeBytes = [&] {
        std::error_code spaceError;
        const fs::space_info space = files.freeSpace(history, spaceError);
        return spaceError ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t(space.available);
    };
    // The newest snapshot is what undoes a damage the last refresh caught: it stays.
    while (kept.size() > 1 && (historyOnly > capBytes || freeBytes() < keepFree)) {
        historyOnly -= kept.front().own.bytes();
        remove(0);
    }
    return removed;
}

void recordKeptSnapshot(const fs::path &history, const fs::path &snapshot,
    const std::optional<std::vector<HistoryFile>> &own, const fs::path &mirror, const FileSystem &files)
{
    std::vector<Snapshot> others = listSnapshots(history);
    std::erase_if(others, [&](const Snapshot &other) { return other.path == snapshot; });
    keepRecordedOrder(snapshot, others, files);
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
    const std::vector<Snapshot> snapshots = listSnapshots(history);
    if (snapshots.empty())
        return;
    try {
        files.removeFile(ownRecordPath(snapshots.back().path));
    } catch (const std::exception &e) {
        logLine(std::string("Could not forget what a mirror snapshot holds: ") + e.what());
    }
}

bool removeOldestSnapshot(const std::string &historyFolder, const FileSystem &files)
{
    const std::vector<Snapshot> snapshots = listSnapshots(fileops::fromUtf8(historyFolder));
    if (snapshots.size() < 2 || !removeSnapshot(snapshots.front().path, files))
        return false;
    logLine("Removed an old mirror snapshot to make room: " + fileops::toUtf8(snapshots.front().path));
    return true;
}

} // namespace kestrane::backup
