#include "base/mirror_history.h"

#include "base/backup_layout.h"
#include "base/debug_log.h"
#include "base/disk_space.h"
#include "base/file_ops.h"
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
    std::time_t kept; // when the history kept it, from its record
    fs::path path;
};

fs::path besideSnapshot(const fs::path &snapshot, std::string_view suffix)
{
    return fileops::fromUtf8(fileops::toUtf8(snapshot) + std::string(suffix));
}

constexpr std::string_view keptRecordHeader = "kestrane-history-kept 1";
constexpr std::string_view damageMarkHeader = "kestrane-history-damaged 1";

// The lines of a small record of ours after its header; none when it is not one.
std::optional<std::vector<std::string>> readSmallRecord(const fs::path &path, std::string_view header)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > (1u << 20))
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != header)
        return std::nullopt;
    std::vector<std::string> lines;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::optional<std::time_t> readKeptTime(const fs::path &snapshot)
{
    const auto lines = readSmallRecord(besideSnapshot(snapshot, keptRecordSuffix), keptRecordHeader);
    if (!lines || lines->size() != 1 || lines->front().empty() || lines->front().size() > 19
        || !isDigits(lines->front()))
        return std::nullopt;
    return static_cast<std::time_t>(std::stoll(lines->front()));
}

// Published: a kill leaves the old record or none, never half of one.
void writeKeptTime(const fs::path &snapshot, std::time_t kept, const FileSystem &files)
{
    try {
        publishFile(files, besideSnapshot(snapshot, keptRecordSuffix),
            std::string(keptRecordHeader) + "\n" + std::to_string(static_cast<long long>(kept)) + "\n");
    } catch (const std::exception &e) {
        logLine(std::string("Could not record when a mirror snapshot was kept: ") + e.what());
    }
}

std::time_t toTimeT(fs::file_time_type time)
{
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()
        + std::chrono::duration_cast<std::chrono::system_clock::duration>(time - fs::file_time_type::clock::now()));
}

// The finished snapshots, oldest first by the time the history recorded when it kept each:
// neither the name (the clock that named them may have been set back since) nor the
// folder's write time (anything written inside an old snapshot moves it) can say. A
// snapshot of an older Kestrane, without a record, gets one now from its folder's time.
std::vector<Snapshot> listSnapshots(const fs::path &history, const FileSystem &files)
{
    std::vector<Snapshot> snapshots;
    std::error_code error;
    for (fs::directory_iterator it(history, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = fileops::toUtf8(it->path().filename());
        if (!isFinishedBackupName(name) || !isFolder(it->path()))
            continue;
        const auto named = timeOfStamp(name);
        if (!named)
            continue;
        std::optional<std::time_t> kept = readKeptTime(it->path());
        if (!kept) {
            std::error_code timeError;
            const fs::file_time_type written = fs::last_write_time(it->path(), timeError);
            kept = timeError ? *named : toTimeT(written);
            writeKeptTime(it->path(), *kept, files);
        }
        snapshots.push_back({ *named, *kept, it->path() });
    }
    std::sort(snapshots.begin(), snapshots.end(), [](const Snapshot &a, const Snapshot &b) {
        return std::tie(a.kept, a.named, a.path) < std::tie(b.kept, b.named, b.path);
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
    // What it may claim is bounded by the disk: each file once, there, and of its size. A
    // record of nothing would take the snapshot out of the cap: it is measured again too.
    std::set<std::string> listed;
    for (const HistoryFile &file : record.files) {
        std::error_code statError;
        const fileops::EntryInfo info = fileops::statEntry(snapshot / fileops::fromUtf8(file.path), statError);
        if (statError || info.kind != fileops::EntryKind::File || info.size != file.size
            || !listed.insert(file.path).second)
            return std::nullopt;
    }
    if (record.bytes() == 0)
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

// Records when the history kept a snapshot: at `keptAt`, and after every other snapshot
// whatever the clock says, so that the order holds after the clock was set back. A mirror
// made days ago and kept now counts from now: it is the state the saves had when this run
// began. The record is never written again.
void keepRecordedOrder(
    const fs::path &snapshot, const std::vector<Snapshot> &others, std::time_t keptAt, const FileSystem &files)
{
    std::time_t kept = keptAt;
    for (const Snapshot &other : others)
        if (other.kept >= kept)
            kept = other.kept + 1;
    writeKeptTime(snapshot, kept, files);
}

std::string nameOf(const fs::path &path)
{
    return fileops::toUtf8(path.filename());
}

bool hasDamageMark(const fs::path &snapshot)
{
    return readSmallRecord(besideSnapshot(snapshot, damageMarkSuffix), damageMarkHeader).has_value();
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

fs::path folderPath(const std::string &folder)
{
    fs::path path = fileops::fromUtf8(folder);
    return path.has_filename() ? path : path.parent_path();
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

namespace {

constexpr std::string_view savesSizeHeader = "kestrane-saves-size 1";
// Days on which the saves were refreshed, not calendar days: a clock moved forward cannot
// make the largest saves look old.
constexpr std::size_t savesSizeDays = 30;
// More marks than this, and the oldest is lifted.
constexpr std::size_t mostKeptBeforeDamage = 3;

std::map<std::string, std::uint64_t> tree(const fs::path &root)
{
    std::map<std::string, std::uint64_t> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::error_code statError;
        const fileops::EntryInfo info = fileops::statEntry(it->path(), statError);
        if (!statError && info.kind == fileops::EntryKind::File)
            files[fileops::toUtf8(it->path().lexically_relative(root).generic_u8string())] = info.size;
    }
    return files;
}

std::string filesText(std::size_t count)
{
    return count == 1 ? "1 file" : std::to_string(count) + " files";
}

} // namespace

std::uint64_t noteSavesSize(const LockedBackupFolder &folder, const std::string &now, std::uint64_t bytes)
{
    const FileSystem &files = folder.files();
    const fs::path path = folderPath(folder.folder().history()) / fileops::fromUtf8(savesSizeRecordName);
    std::map<std::string, std::uint64_t> days;
    if (const auto lines = readSmallRecord(path, savesSizeHeader)) {
        for (const std::string &line : *lines) {
            const std::size_t tab = line.find('\t');
            if (tab != 8 || !isDigits(line.substr(0, tab)) || line.size() - tab - 1 > 19
                || !isDigits(line.substr(tab + 1)) || line.size() == tab + 1)
                continue; // a torn line costs only what it said
            days[line.substr(0, tab)] = std::stoull(line.substr(tab + 1));
        }
    }
    if (timeOfStamp(now)) {
        std::uint64_t &today = days[now.substr(0, 8)];
        today = std::max(today, bytes);
    }
    while (days.size() > savesSizeDays)
        days.erase(days.begin());
    std::uint64_t largest = bytes;
    std::string content = std::string(savesSizeHeader) + "\n";
    for (const auto &[day, size] : days) {
        largest = std::max(largest, size);
        content += day + "\t" + std::to_string(size) + "\n";
    }
    // No history yet (a first run): nothing to measure by it.
    if (!isFolder(path.parent_path()))
        return largest;
    try {
        publishFile(files, path, content);
    } catch (const std::exception &e) {
        logLine(std::string("Could not record the size of the saves: ") + e.what());
    }
    return largest;
}

std::optional<std::string> savesDamage(const std::string &snapshot, const std::string &mirror)
{
    const auto before = tree(fileops::fromUtf8(snapshot));
    const auto after = tree(fileops::fromUtf8(mirror));
    std::size_t emptied = 0;
    std::size_t gone = 0;
    std::uint64_t bytesBefore = 0;
    std::uint64_t bytesAfter = 0;
    for (const auto &[path, size] : before) {
        bytesBefore += size;
        const auto now = after.find(path);
        if (now == after.end())
            ++gone;
        else if (size > 0 && now->second == 0)
            ++emptied;
    }
    for (const auto &[path, size] : after)
        bytesAfter += size;
    if (emptied > 0)
        return emptied == 1 ? "1 file was cut to 0 bytes" : filesText(emptied) + " were cut to 0 bytes";
    if (before.size() >= 2 && 2 * gone > before.size())
        return std::to_string(gone) + " of " + filesText(before.size()) + " are gone";
    // Small saves vary by more than half without harm; a few kilobytes do not count.
    if (bytesBefore >= 4096 && 2 * bytesAfter < bytesBefore)
        return "from " + formatByteSize(bytesBefore) + " to " + formatByteSize(bytesAfter);
    return std::nullopt;
}

void keepAsBeforeDamage(const LockedBackupFolder &folder, const std::string &snapshot, const std::string &why)
{
    const FileSystem &files = folder.files();
    const fs::path path = fileops::fromUtf8(snapshot);
    try {
        publishFile(files, besideSnapshot(path, damageMarkSuffix), std::string(damageMarkHeader) + "\n" + why + "\n");
    } catch (const std::exception &e) {
        logLine(std::string("Could not mark a mirror snapshot as kept before damaged saves: ") + e.what());
        return;
    }
    std::vector<fs::path> marked;
    for (const Snapshot &kept : listSnapshots(path.parent_path(), files))
        if (hasDamageMark(kept.path))
            marked.push_back(kept.path);
    for (std::size_t i = 0; i + mostKeptBeforeDamage < marked.size(); ++i) {
        try {
            files.removeFile(besideSnapshot(marked[i], damageMarkSuffix));
            logLine("No longer kept out of thinning (newer damage is kept): " + fileops::toUtf8(marked[i]));
        } catch (const std::exception &e) {
            logLine(std::string("Could not lift an old damage mark: ") + e.what());
        }
    }
}

bool isKeptAsBeforeDamage(const std::string &snapshot)
{
    return hasDamageMark(fileops::fromUtf8(snapshot));
}

} // namespace kestrane::backup
