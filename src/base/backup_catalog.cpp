/*
 * Builds the sorted list of backups by scanning the folder of each kind, then adding the mirror.
 * Sizes come from the stored records where there are any; otherwise the tree is walked, or for
 * timestamped copies left at zero when the caller wants names only. Such a caller can then measure
 * the copies one by one, gathering new sizes in a batch that is written once at the end. Listing
 * itself only reads records; measuring is what adds them.
 */
#include "base/backup_catalog.h"

#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/file_ops.h"
#include "base/timestamp.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <system_error>

namespace kestrane {
namespace fs = std::filesystem;
using fileops::toUtf8;

namespace {

struct TreeStats {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    // Stays empty when no file's time could be read, so the caller must have another time to fall
    // back on.
    std::optional<fs::file_time_type> newest;
};

TreeStats statsOf(const fs::path &folder)
{
    TreeStats stats;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    // An error while stepping ends the walk, and what was counted up to then is returned.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (!it->is_regular_file(entryError))
            continue;
        ++stats.files;
        stats.bytes += it->file_size(entryError);
        const auto written = it->last_write_time(entryError);
        if (!entryError && (!stats.newest || written > *stats.newest))
            stats.newest = written;
    }
    return stats;
}

// The file clock may count from another epoch than the system clock, so the time is carried over
// as a distance from now: a file written 90 seconds ago becomes the system's now minus 90 seconds.
std::string timestampOf(fs::file_time_type time)
{
    const auto system = std::chrono::time_point_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() + (time - fs::file_time_type::clock::now()));
    return localTimestamp(std::chrono::system_clock::to_time_t(system));
}

// Without a list beside the copy the entry keeps its defaults: nothing missing, and counted as a
// backup.
void markMissing(BackupEntry &entry)
{
    if (const auto list = backup::readMissingList(entry.path)) {
        entry.missingCount = list->count;
        entry.missing = list->first;
        entry.uncounted = !list->onlyInUse;
    }
}

void addCopies(std::vector<BackupEntry> &out, const fs::path &parent, BackupKind kind, bool measure = true)
{
    std::error_code ec;
    std::vector<std::string> marked; // copies with a list of missing entries beside them
    std::vector<std::string> owned; // snapshots with an owner record beside them
    // `out` may already hold copies of other kinds. Names are matched from this index on, so that
    // a marker found in this folder cannot touch an entry from another one.
    const std::size_t first = out.size();
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = toUtf8(it->path().filename());
        // The strict comparison leaves out a file named by the suffix alone, which would give an
        // empty copy name.
        if (name.size() > backup::missingSuffix.size()
            && name.compare(name.size() - backup::missingSuffix.size(), std::string::npos, backup::missingSuffix) == 0)
            marked.push_back(name.substr(0, name.size() - backup::missingSuffix.size()));
        if (kind == BackupKind::History && name.size() > backup::ownerSuffix.size()
            && name.compare(name.size() - backup::ownerSuffix.size(), std::string::npos, backup::ownerSuffix) == 0)
            owned.push_back(name.substr(0, name.size() - backup::ownerSuffix.size()));
        // Another owner's snapshot lists by the name of its copy; its own name says whose it is.
        const auto ownedName = kind == BackupKind::History ? backup::parseOwnedSnapshotName(name) : std::nullopt;
        // Plain files, the markers noted above among them, go no further than this, nor do
        // directories whose name does not parse.
        const auto parsed = backup::parseBackupName(ownedName ? ownedName->finishedName : name);
        std::error_code typeError;
        if (!parsed || !it->is_directory(typeError))
            continue;
        const std::string path = toUtf8(it->path().lexically_normal().make_preferred());
        TreeStats stats;
        // `measure` only prevents the walk: a recorded copy has its numbers even in a listing of
        // names, while one without a record keeps 0 files and 0 bytes.
        if (const auto record = backup::recordedBackup(toUtf8(parent.parent_path()), path))
            stats = { record->files, record->bytes, std::nullopt };
        else if (measure)
            stats = statsOf(it->path());
        BackupEntry entry { kind, path, parsed->timestamp, stats.files, stats.bytes };
        entry.sequence = parsed->sequence;
        out.push_back(std::move(entry));
    }
    // Done after the scan because a directory is read in no particular order: a marker may turn up
    // before the copy it belongs to.
    for (const std::string &name : marked) {
        for (std::size_t i = first; i < out.size(); ++i) {
            if (toUtf8(fileops::fromUtf8(out[i].path).filename()) == name)
                markMissing(out[i]);
        }
    }
    for (const std::string &name : owned) {
        for (std::size_t i = first; i < out.size(); ++i) {
            if (toUtf8(fileops::fromUtf8(out[i].path).filename()) == name)
                out[i].owner = backup::readOwnerRecord(fileops::fromUtf8(out[i].path));
        }
    }
}

int kindOrder(BackupKind kind)
{
    // At equal times the mirror is the freshest state; a safety copy the oldest.
    switch (kind) {
    case BackupKind::Mirror:
        return 0;
    case BackupKind::Manual:
        return 1;
    case BackupKind::Launch:
        return 2;
    case BackupKind::History:
        return 3;
    case BackupKind::BeforeRestore:
        return 4;
    }
    // Reached only by a value outside the enumeration, which then sorts last.
    return 5;
}

std::vector<BackupEntry> collectBackups(const std::string &backupFolder, bool measure);

} // namespace

std::vector<BackupEntry> listBackups(const std::string &backupFolder)
{
    return collectBackups(backupFolder, true);
}

std::vector<BackupEntry> listBackupNames(const std::string &backupFolder)
{
    return collectBackups(backupFolder, false);
}

BackupSize measureBackup(const backup::LockedBackupFolder &folder, const std::string &path)
{
    // When the size was already recorded the batch stays empty, and saveRecords then writes
    // nothing.
    backup::RecordBatch records(folder.root());
    const BackupSize size = measureBackup(path, records);
    saveRecords(folder, records);
    return size;
}

BackupSize measureBackup(const std::string &path, backup::RecordBatch &records)
{
    if (const auto record = backup::recordedBackup(records.backupFolder(), path))
        return { record->files, record->bytes };
    // One status read per file: the times that statsOf also reads are not needed here.
    BackupSize size;
    std::error_code ec;
    fs::recursive_directory_iterator it(fileops::fromUtf8(path), fs::directory_options::skip_permission_denied, ec),
        end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entryError;
        if (!it->is_regular_file(entryError))
            continue;
        const auto bytes = it->file_size(entryError);
        // A file whose size cannot be read still counts as a file but adds no bytes.
        ++size.fileCount;
        if (!entryError)
            size.totalBytes += bytes;
    }
    // Walked once, never again: only finished copies, whose content never changes.
    std::string name = toUtf8(fileops::fromUtf8(path).filename());
    // An owned snapshot's full name holds more than the copy's name, so the inner name is the one
    // parsed for the timestamp. The record is still filed under the full path.
    if (const auto owned = backup::parseOwnedSnapshotName(name))
        name = owned->finishedName;
    // A folder whose name gives no timestamp is measured but not recorded, so it is walked again
    // the next time.
    if (const auto parsed = backup::parseBackupName(name))
        records.add(path, { size.fileCount, size.totalBytes, parsed->timestamp });
    return size;
}

void saveRecords(const backup::LockedBackupFolder &folder, backup::RecordBatch &records)
{
    if (!records.empty())
        records.commit(folder);
}

namespace {

std::vector<BackupEntry> collectBackups(const std::string &backupFolder, bool measure)
{
    std::vector<BackupEntry> entries;
    const backup::BackupFolder folder(backupFolder);
    addCopies(entries, fileops::fromUtf8(folder.copies(backup::CopyKind::Launch)), BackupKind::Launch, measure);
    addCopies(entries, fileops::fromUtf8(folder.copies(backup::CopyKind::Manual)), BackupKind::Manual, measure);
    addCopies(
        entries, fileops::fromUtf8(folder.copies(backup::CopyKind::BeforeRestore)), BackupKind::BeforeRestore, measure);
    addCopies(entries, fileops::fromUtf8(folder.history()), BackupKind::History, measure);
    const fs::path mirror = fileops::fromUtf8(folder.mirror());
    std::error_code ec;
    // With a record the mirror's time and size both come from it and no walk is needed. Otherwise
    // the mirror is walked even for a listing of names, because its folder name carries no time.
    if (const auto record = backup::recordedBackup(backupFolder, toUtf8(mirror))) {
        entries.push_back({ BackupKind::Mirror, toUtf8(mirror.lexically_normal().make_preferred()), record->timestamp,
            record->files, record->bytes });
    } else if (fs::is_directory(mirror, ec)) {
        const TreeStats stats = statsOf(mirror);
        // A mirror without a dated file takes the time of the folder itself. If that fails too,
        // the all-zero timestamp below places it after every dated backup.
        const fs::file_time_type time = stats.newest ? *stats.newest : fs::last_write_time(mirror, ec);
        entries.push_back({ BackupKind::Mirror, toUtf8(mirror.lexically_normal().make_preferred()),
            ec ? std::string("00000000_000000") : timestampOf(time), stats.files, stats.bytes });
    }
    // The mirror is added last, so it can only be the final entry; the kind is checked because
    // there may be no mirror at all.
    if (!entries.empty() && entries.back().kind == BackupKind::Mirror) {
        markMissing(entries.back());
        entries.back().owner = backup::readOwnerRecord(mirror);
    }
    // Timestamps have a fixed width with the year first, so comparing them as text orders them by
    // time: "20240102_000000" comes before "20240101_235959". In the same second a mirror (0)
    // precedes a launch copy (2), and of two launch copies sequence 2 precedes sequence 1.
    std::stable_sort(entries.begin(), entries.end(), [](const BackupEntry &a, const BackupEntry &b) {
        if (a.timestamp != b.timestamp)
            return a.timestamp > b.timestamp;
        if (a.kind != b.kind)
            return kindOrder(a.kind) < kindOrder(b.kind);
        return a.sequence > b.sequence; // the later copy of one second first
    });
    return entries;
}

} // namespace

} // namespace kestrane
