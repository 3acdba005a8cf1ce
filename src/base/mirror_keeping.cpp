// How the mirror it replaces is kept in the history (snapshots, links, an update in place), apart
// from the refresh that decides when.

#include "base/mirror.h"

#include "base/backup_failure.h"
#include "base/backup_layout.h"
#include "base/backup_records.h"
#include "base/debug_log.h"
#include "base/disk_space.h"
#include "base/file_ops.h"
#include "base/mirror_history.h"
#include "base/mirror_internal.h"
#include "base/mirror_owner.h"
#include "base/store_internal.h"
#include "base/timestamp.h"
#include "base/tree_copy.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

fs::path withSuffix(const fs::path &path, std::string_view suffix)
{
    return fileops::fromUtf8(fileops::toUtf8(path) + std::string(suffix));
}

// The entries of a copy's list of what it lacks, all of them (readMissingList keeps a few).
std::vector<MissingEntry> missingEntriesOf(const fs::path &copy)
{
    std::vector<MissingEntry> entries;
    std::ifstream in(missingListPath(copy), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t tab = line.find('\t');
        entries.push_back({ line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1) });
    }
    return entries;
}

} // namespace

fs::path missingListPath(const fs::path &copy)
{
    return withSuffix(copy, missingSuffix);
}

void removeFileQuietly(const fs::path &path, const FileSystem &files)
{
    try {
        files.removeFile(path);
    } catch (const std::exception &e) {
        // A list beside no copy is removed by the repair at the next start.
        logLine(std::string("Could not remove a list: ") + e.what());
    }
}

// The lists a copy of that name would take as its own: left by a copy removed or moved on.
void removeListsOf(const fs::path &copy, const FileSystem &files)
{
    removeChecksums(copy, files);
    removeFileQuietly(missingListPath(copy), files);
    removeFileQuietly(withSuffix(copy, ownListSuffix), files);
    removeOwnerRecord(copy, files);
}

// The mark of an incomplete copy arrives where its copy goes before the copy does: a kill
// leaves a mark without its copy (which the repair removes), never the copy without it.
void copyMissingList(const fs::path &from, const fs::path &to, const FileSystem &files)
{
    const fs::path list = missingListPath(from);
    if (!nameTaken(list))
        return;
    std::ifstream in(list, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::system_error(std::make_error_code(std::errc::io_error), "read " + fileops::toUtf8(list));
    publishFile(files, missingListPath(to), content);
}

bool holdsNothing(const fs::path &folder)
{
    std::error_code error;
    return fs::is_empty(folder, error) && !error;
}

// The history's name for a mirror: when it was made, as the catalog recorded it or else when
// its folder was last written (a lost catalog, a folder put aside by a swap).
std::string snapshotNameOf(const fs::path &mirror)
{
    if (const auto record = recordedBackup(fileops::toUtf8(mirror.parent_path()), fileops::toUtf8(mirror))) {
        const std::string name = timestampedFolderName(record->timestamp);
        if (isFinishedBackupName(name))
            return name;
    }
    std::error_code error;
    const fs::file_time_type written = fs::last_write_time(mirror, error);
    std::time_t moment = std::time(nullptr);
    if (!error)
        moment = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()
            + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                written - fs::file_time_type::clock::now()));
    const std::string name = timestampedFolderName(localTimestamp(moment));
    return isFinishedBackupName(name) ? name : timestampedFolderName(localTimestamp(std::time(nullptr)));
}

fs::path historyOf(const fs::path &mirror)
{
    return mirror.parent_path() / fileops::fromUtf8(mirrorHistoryFolder);
}

// Where `name` can go in the history beside `mirror`, the folder made if need be; none when
// every nearby name is taken.
std::optional<fs::path> snapshotPlace(const fs::path &mirror, const std::string &name, const FileSystem &files)
{
    const fs::path history = historyOf(mirror);
    createFolderWithParents(fileops::toUtf8(history), files);
    const std::optional<fs::path> snapshot = freeSnapshotPath(history, name);
    if (snapshot)
        removeListsOf(*snapshot, files);
    return snapshot;
}

// The files of the replaced mirror, kept as `snapshot`, that the new mirror does not share:
// those it wrote anew and those the saves no longer have. Known from the two checksum lists
// and the copy, so only these files are read.
std::vector<HistoryFile> notShared(const fs::path &snapshot, const manifest::Entries &before,
    const manifest::Entries &after, const std::vector<std::string> &written)
{
    const std::unordered_set<std::string> rewritten(written.begin(), written.end());
    std::vector<HistoryFile> own;
    for (const auto &[path, checksum] : before) {
        if (!rewritten.contains(path) && after.contains(path))
            continue;
        std::error_code error;
        const fileops::EntryInfo info = fileops::statEntry(snapshot / fileops::fromUtf8(path), error);
        if (!error && info.kind == fileops::EntryKind::File)
            own.push_back({ path, info.size });
    }
    return own;
}

// Keeps the mirror, which cannot be renamed, as `snapshot` by linking each of its files there
// (copying where the drive cannot link), under a work name until it is whole. A file that can
// be neither linked nor copied (held open) is said to be missing from the snapshot.
void keepByLinks(const fs::path &mirror, const fs::path &snapshot, const FileSystem &files)
{
    const fs::path work = withSuffix(snapshot, incompleteSuffix);
    if (!removeLeftover(work, files))
        throw fs::filesystem_error("Cannot clear the folder for a mirror snapshot", work,
            std::make_error_code(std::errc::directory_not_empty));
    std::vector<MissingEntry> missing = missingEntriesOf(mirror);
    const std::optional<manifest::Entries> mirrorChecksums = manifest::readFor(mirror);
    manifest::Entries checksums = mirrorChecksums ? *mirrorChecksums : manifest::Entries();
    try {
        files.createFolder(work);
        for (auto it = fs::recursive_directory_iterator(mirror); it != fs::recursive_directory_iterator(); ++it) {
            const fs::path relative = it->path().lexically_relative(mirror);
            const fs::path to = work / relative;
            if (isFolder(it->path())) {
                files.createFolder(to);
                continue;
            }
            try {
                files.hardLink(it->path(), to);
                continue;
            } catch (const std::system_error &) {
            }
            try {
                files.copyFile(it->path(), to);
                files.flushFile(to);
            } catch (const std::system_error &error) {
                const fileops::ErrorKind kind = fileops::classifyError(error.code());
                if (stopsEverything(kind))
                    failWhole(kind, fileops::toUtf8(it->path()), error.code());
                const std::string key = fileops::toUtf8(relative.generic_u8string());
                missing.push_back({ key, "in use by another program" });
                checksums.erase(key);
            }
        }
        if (!missing.empty())
            writeMissingList(fileops::toUtf8(snapshot), missing, files);
        files.rename(work, snapshot);
    } catch (...) {
        removeQuietly(work, files);
        removeFileQuietly(missingListPath(snapshot), files);
        throw;
    }
    if (mirrorChecksums)
        writeChecksums(snapshot, checksums, files);
}

// Makes `mirror` hold exactly the complete build: what the saves no longer have goes, then
// each file of the build replaces its old copy in one rename. A file that cannot be replaced
// (held open by another program) keeps its old copy and is returned, by its path relative to
// the mirror: it was not refreshed.
std::vector<std::string> updateInPlace(const fs::path &building, const fs::path &mirror, const FileSystem &files)
{
    std::vector<std::string> held;
    std::vector<fs::path> stale;
    for (auto it = fs::recursive_directory_iterator(mirror); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(building / it->path().lexically_relative(mirror), error))) {
            stale.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    for (const fs::path &path : stale) {
        // A file the saves no longer have that stays is no more refreshed than a held one.
        if (!removeLeftover(path, files) && !isFolder(path))
            held.push_back(fileops::toUtf8(path.lexically_relative(mirror).generic_u8string()));
    }
    std::vector<fs::path> built;
    for (auto it = fs::recursive_directory_iterator(building); it != fs::recursive_directory_iterator(); ++it)
        built.push_back(it->path());
    for (const fs::path &from : built) {
        const fs::path relative = from.lexically_relative(building);
        const fs::path to = mirror / relative;
        try {
            if (isFolder(from)) {
                if (!isFolder(to)) {
                    removeLeftover(to, files);
                    files.createFolder(to);
                }
                continue;
            }
            if (isFolder(to))
                files.removeTree(to);
            files.rename(from, to);
        } catch (const std::exception &) {
            logLine("Skipped locked file: " + fileops::toUtf8(to));
            held.push_back(fileops::toUtf8(relative.generic_u8string()));
        }
    }
    removeLeftover(building, files);
    return held;
}

void keepRetiredMirror(const fs::path &mirror, const FileSystem &files)
{
    const fs::path retired = withSuffix(mirror, retiredSuffix);
    if (!isFolder(retired)) {
        // Lists of a retired mirror whose removal a kill cut short, or of a mirror that moved
        // into the history while its successor never came.
        removeFileQuietly(missingListPath(retired), files);
        removeChecksums(retired, files);
        removeOwnerRecord(retired, files);
        if (!isFolder(mirror)) {
            removeFileQuietly(missingListPath(mirror), files);
            removeChecksums(mirror, files);
            removeOwnerRecord(mirror, files);
        }
        return;
    }
    if (!isFolder(mirror)) {
        // A kill between the two renames of a swap: the retired mirror is still the mirror.
        // Whose it is, as it was: a record there now was written for the build that never came.
        copyOwnerRecord(retired, mirror, files);
        files.rename(retired, mirror);
        moveChecksums(retired, mirror, files);
        removeOwnerRecord(retired, files);
        // Its own mark, or none: a list there now was written for the build that never came.
        if (nameTaken(missingListPath(retired)))
            files.rename(missingListPath(retired), missingListPath(mirror));
        else
            removeFileQuietly(missingListPath(mirror), files);
        logLine("Put back the mirror of an interrupted refresh: " + fileops::toUtf8(mirror));
        return;
    }
    if (holdsNothing(retired)) {
        files.removeTree(retired); // the empty folder of a first run holds no state of the saves
        removeListsOf(retired, files);
        return;
    }
    // A kill after the swap: the mirror it replaced goes into the history, never away.
    const std::optional<fs::path> snapshot = snapshotPlace(mirror, snapshotNameOf(retired), files);
    if (!snapshot)
        throw fs::filesystem_error(
            "Cannot keep the previous mirror in the history", retired, std::make_error_code(std::errc::file_exists));
    copyMissingList(retired, *snapshot, files);
    moveChecksums(retired, *snapshot, files);
    copyOwnerRecord(retired, *snapshot, files);
    files.rename(retired, *snapshot);
    removeFileQuietly(missingListPath(retired), files);
    removeOwnerRecord(retired, files);
    recordKeptSnapshot(historyOf(mirror), *snapshot, std::nullopt, mirror, files);
    logLine("Kept the mirror of an interrupted refresh in the history: " + fileops::toUtf8(*snapshot));
}

} // namespace kestrane::backup
