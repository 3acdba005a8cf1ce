// The records beside each snapshot (what it alone holds, when it was kept, damage marks) and the
// saves-size record, apart from the thinning that reads them.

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
#include <map>
#include <set>
#include <string_view>
#include <tuple>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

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

constexpr std::string_view ownRecordHeader = "kestrane-history-own 1";
constexpr std::uintmax_t largestOwnRecord = 64ull << 20;

} // namespace

fs::path besideSnapshot(const fs::path &snapshot, std::string_view suffix)
{
    return fileops::fromUtf8(fileops::toUtf8(snapshot) + std::string(suffix));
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

fs::path ownRecordPath(const fs::path &snapshot)
{
    return fileops::fromUtf8(fileops::toUtf8(snapshot) + std::string(ownListSuffix));
}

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

fs::path folderPath(const std::string &folder)
{
    fs::path path = fileops::fromUtf8(folder);
    return path.has_filename() ? path : path.parent_path();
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
