#include "base/mirror.h"

#include "base/backup_failure.h"
#include "base/backup_layout.h"
#include "base/backup_records.h"
#include "base/debug_log.h"
#include "base/disk_space.h"
#include "base/file_ops.h"
#include "base/store_internal.h"
#include "base/tree_copy.h"

#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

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

// Makes `mirror` hold exactly the complete build: what the saves no longer have goes, then
// each file of the build replaces its old copy in one rename. A file that cannot be
// replaced keeps its old copy and is reported as in use.
void updateInPlace(const fs::path &building, const fs::path &mirror, CopyReport &report, const FileSystem &files)
{
    std::vector<fs::path> stale;
    for (auto it = fs::recursive_directory_iterator(mirror); it != fs::recursive_directory_iterator(); ++it) {
        std::error_code error;
        if (!fs::exists(fs::symlink_status(building / it->path().lexically_relative(mirror), error))) {
            stale.push_back(it->path());
            it.disable_recursion_pending();
        }
    }
    for (const fs::path &path : stale)
        removeLeftover(path, files);
    std::vector<fs::path> built;
    for (auto it = fs::recursive_directory_iterator(building); it != fs::recursive_directory_iterator(); ++it)
        built.push_back(it->path());
    for (const fs::path &from : built) {
        const fs::path to = mirror / from.lexically_relative(building);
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
            report.skipped.push_back({ fileops::toUtf8(to), fileops::toUtf8(to) });
        }
    }
    removeLeftover(building, files);
}

} // namespace

CopyReport syncCurrentSave(const std::string &source, const std::string &mirrorFolder, const CopyOptions &options)
{
    // Absolute, so that every target path of the copy starts with the new mirror's path.
    const std::string target = absoluteText(mirrorFolder);
    const fs::path mirror = fileops::fromUtf8(target);
    const fs::path building = fileops::fromUtf8(target + std::string(incompleteSuffix));
    const fs::path retired = fileops::fromUtf8(target + std::string(retiredSuffix));

    // A kill between the two renames of a swap leaves only the retired mirror: put it back.
    const FileSystem &files = filesOf(options);
    if (!isFolder(mirror) && isFolder(retired)) {
        files.rename(retired, mirror);
        moveChecksums(retired, mirror, files);
    }
    removeLeftover(retired, files);
    removeChecksums(retired, files);
    if (!removeLeftover(building, files))
        throw fs::filesystem_error("Cannot clear the folder for the new mirror", building,
            std::make_error_code(std::errc::directory_not_empty));

    if (!folderExists(source)) {
        // A save folder that is gone for a moment must not wipe the last good mirror.
        logLine("Save folder not found, mirror left as it was: " + source);
        if (!isFolder(mirror))
            createFolderWithParents(target, files);
        CopyReport report;
        report.sourceMissing = true;
        return report;
    }

    CopyOptions copyOptions = options;
    withParentKeptOut(copyOptions, target);
    copyOptions.keepOut.push_back(target);
    const std::string linkFrom = options.linkUnchanged && isFolder(mirror) ? target : "";
    // Measuring reads the state of every file once more, which costs as much as a linked
    // refresh itself. Where the drive has room for the saves as last recorded twice over, the
    // room is left to the copy, which still stops at a full drive with the mirror as it was.
    const std::string backupFolder = fileops::toUtf8(mirror.parent_path());
    const std::optional<BackupRecord> last
        = options.checkSpace && !linkFrom.empty() ? recordedBackup(backupFolder, target) : std::nullopt;
    if (options.checkSpace && !(last && hasRoomToSpare(source, backupFolder, last->bytes, files))) {
        copyOptions.measured = measureTree(source, copyOptions.keepOut, linkFrom);
        ensureRoom(source, backupFolder, *copyOptions.measured, options);
    }

    const std::string buildingPath = fileops::toUtf8(building);
    manifest::Entries ownChecksums;
    manifest::Entries &checksums = options.checksums ? *options.checksums : ownChecksums;
    if (options.recordChecksums)
        copyOptions.checksums = &checksums;
    const std::optional<manifest::Entries> previousChecksums
        = options.recordChecksums && isFolder(mirror) ? manifest::readFor(mirror) : std::nullopt;
    CopyReport report;
    std::vector<MissingEntry> missing; // entries the new mirror has no copy of at all
    std::vector<std::string> written; // files the new mirror does not share with the old one
    try {
        createFolderWithParents(buildingPath, files);
        report = copyTree(
            source, buildingPath, copyOptions, linkFrom, previousChecksums ? &*previousChecksums : nullptr, &written);

        // A file that could not be copied keeps the copy it had in the previous mirror.
        auto keepPrevious = [&](std::string &entryTarget, const std::string &reason) {
            const std::string relative = entryTarget.substr(buildingPath.size());
            const fs::path previous = fileops::fromUtf8(target + relative);
            std::error_code error;
            bool kept = false;
            if (fs::is_regular_file(previous, error)) {
                try {
                    files.copyFile(previous, fileops::fromUtf8(entryTarget));
                    written.push_back(relativeKey(buildingPath, entryTarget));
                    if (options.recordChecksums) {
                        const std::u8string generic
                            = fileops::fromUtf8(entryTarget).lexically_relative(building).generic_u8string();
                        const std::string key(generic.begin(), generic.end());
                        const auto known
                            = previousChecksums ? previousChecksums->find(key) : manifest::Entries::const_iterator();
                        checksums[key] = previousChecksums && known != previousChecksums->end()
                            ? known->second
                            : manifest::hashFile(fileops::fromUtf8(entryTarget));
                    }
                    if (options.flush == FlushMode::PerFile
                        || (options.flush == FlushMode::Platform && !fileops::canFlushVolume()))
                        files.flushFile(fileops::fromUtf8(entryTarget));
                    kept = true;
                } catch (const std::system_error &e) {
                    const fileops::ErrorKind kind = fileops::classifyError(e.code());
                    if (stopsEverything(kind))
                        failWhole(kind, fileops::toUtf8(previous), e.code());
                    // Otherwise the file stays missing, as it would have without a previous copy.
                }
            }
            if (!kept)
                missing.push_back({ relativeKey(buildingPath, entryTarget), reason });
            entryTarget = target + relative;
        };
        for (SkippedFile &skipped : report.skipped)
            keepPrevious(skipped.target, "in use by another program");
        for (FailedEntry &failed : report.failed)
            keepPrevious(failed.target, failed.reason);
        flushCopy(buildingPath, options);
        // Said before the swap: a kill in between marks a complete mirror, never the reverse.
        if (!missing.empty())
            writeMissingList(target, missing, files);
    } catch (...) {
        removeQuietly(building, files);
        throw;
    }

    // The mirror's list goes with it, first: a kill during the swap leaves a mirror without
    // a list, never a list that describes another mirror.
    moveChecksums(mirror, retired, files);
    if (isFolder(mirror)) {
        try {
            files.rename(mirror, retired);
        } catch (const std::system_error &error) {
            if (stopsEverything(fileops::classifyError(error.code()))) {
                removeQuietly(building, files);
                moveChecksums(retired, mirror, files);
                throw;
            }
            // Windows refuses to rename a folder while any file in it is open elsewhere (a
            // preview pane, a scanner, a sync client): the complete build moves in file by
            // file instead, rather than leaving the mirror stale for the whole run.
            removeChecksums(retired, files);
            updateInPlace(building, mirror, report, files);
            report.refreshedInPlace = true;
            forgetNewestRecord(mirror.parent_path() / fileops::fromUtf8(mirrorHistoryFolder), files);
            if (options.recordChecksums)
                writeChecksums(mirror, checksums, files);
            if (missing.empty())
                removeMissingList(target, files);
            return report;
        }
    }
    try {
        files.rename(building, mirror);
    } catch (...) {
        try {
            files.rename(retired, mirror);
            moveChecksums(retired, mirror, files);
        } catch (const std::exception &) {
            // The retired mirror stays; the next refresh or the repair puts it back.
        }
        removeQuietly(building, files);
        throw;
    }
    if (options.recordChecksums)
        writeChecksums(mirror, checksums, files);
    if (missing.empty())
        removeMissingList(target, files);
    // A refresh whose links failed shares nothing: its snapshot would cost a whole copy.
    // The name comes from the catalog, which is input: only a plain copy name is used.
    if (!options.historyName.empty() && isFinishedBackupName(options.historyName) && !report.linksFailed
        && isFolder(retired)) {
        const fs::path history = mirror.parent_path() / fileops::fromUtf8(mirrorHistoryFolder);
        try {
            createFolderWithParents(fileops::toUtf8(history), files);
            if (const auto snapshot = freeSnapshotPath(history, options.historyName)) {
                removeChecksums(*snapshot, files);
                files.rename(retired, *snapshot);
                moveChecksums(retired, *snapshot, files);
                report.snapshot = fileops::toUtf8(*snapshot);
                const std::optional<std::vector<HistoryFile>> own = options.recordChecksums && previousChecksums
                    ? std::optional(notShared(*snapshot, *previousChecksums, checksums, written))
                    : std::nullopt;
                recordKeptSnapshot(history, *snapshot, own, mirror, files);
            }
        } catch (const std::exception &error) {
            logLine(std::string("Could not keep the previous mirror in the history: ") + error.what());
        }
    }
    // Files the newest snapshot shared with the replaced mirror may now be the history's alone.
    if (report.snapshot.empty())
        forgetNewestRecord(mirror.parent_path() / fileops::fromUtf8(mirrorHistoryFolder), files);
    removeLeftover(retired, files);
    removeChecksums(retired, files);
    return report;
}

} // namespace kestrane::backup
