#include "base/mirror.h"

#include "base/backup_failure.h"
#include "base/backup_layout.h"
#include "base/backup_records.h"
#include "base/debug_log.h"
#include "base/disk_space.h"
#include "base/file_ops.h"
#include "base/linked_copy.h"
#include "base/mirror_history.h"
#include "base/mirror_internal.h"
#include "base/mirror_owner.h"
#include "base/store_internal.h"
#include "base/timestamp.h"
#include "base/tree_copy.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <system_error>
#include <unordered_set>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

// How a missing list names a file the mirror could not update but holds from an earlier refresh.
constexpr std::string_view earlierCopyKept = "the mirror still holds an earlier copy";

bool isMarkedIncomplete(const fs::path &copy)
{
    return nameTaken(missingListPath(copy));
}

// The newest copy read back intact this week, for a refresh whose mirror has no list to prove
// its files by; none when there is no such copy or it lies on another drive.
using TrustedCopy = std::function<std::optional<LinkBase>(const fs::path &mirror)>;

CopyReport refresh(
    const std::string &source, const std::string &mirrorFolder, const CopyOptions &options, const TrustedCopy &trusted);

} // namespace

CopyReport syncCurrentSave(const LockedBackupFolder &folder, const std::string &source, CopyOptions options)
{
    options.files = &folder.files();
    // The caller may widen what goes to make room (a keep policy); the history is the least.
    const HistoryRoom history(folder);
    if (!options.roomMaker)
        options.roomMaker = &history;
    const std::time_t now = options.now.value_or(std::time(nullptr));
    const TrustedCopy trusted = [&folder, now](const fs::path &mirror) -> std::optional<LinkBase> {
        std::optional<LinkBase> base = newestTrustedCopy(folder.folder(), now);
        // A link never crosses drives (a folder of the backup folder mounted from elsewhere).
        if (base && !folder.files().sameVolume(base->copy, mirror.parent_path()))
            base.reset();
        return base;
    };
    return refresh(source, folder.folder().mirror(), options, trusted);
}

CopyReport syncCurrentSave(const std::string &source, const std::string &mirrorFolder, const CopyOptions &options)
{
    return refresh(source, mirrorFolder, options, {});
}

namespace {

CopyReport refresh(
    const std::string &source, const std::string &mirrorFolder, const CopyOptions &options, const TrustedCopy &trusted)
{
    // Absolute, so that every target path of the copy starts with the new mirror's path.
    const std::string target = absoluteText(mirrorFolder);
    const fs::path mirror = fileops::fromUtf8(target);
    const fs::path building = fileops::fromUtf8(target + std::string(incompleteSuffix));
    const fs::path retired = fileops::fromUtf8(target + std::string(retiredSuffix));

    const FileSystem &files = filesOf(options);
    keepRetiredMirror(mirror, files);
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

    // Someone else's saves (another PC or account sharing this backup folder) are never
    // replaced without a trace, history or not: they are kept under their owner's name, and
    // nothing of them passes into this mirror. A mirror without a record is this PC's.
    const std::optional<MirrorOwner> mirrorOwner
        = options.owner && isFolder(mirror) ? readOwnerRecord(mirror) : std::nullopt;
    const bool othersMirror = mirrorOwner && !sameOwner(*mirrorOwner, *options.owner) && !holdsNothing(mirror);

    CopyOptions copyOptions = options;
    withParentKeptOut(copyOptions, target);
    copyOptions.keepOut.push_back(target);
    const bool ownMirror = isFolder(mirror) && !othersMirror;
    const std::optional<manifest::Entries> previousChecksums
        = (options.recordChecksums || !options.linkUnchanged) && isFolder(mirror) ? manifest::readFor(mirror)
                                                                                  : std::nullopt;
    // Where unchanged files come from. A tick shares by size and time with the mirror it
    // replaces. The first refresh of a run proves each file's content too, so that a change
    // that kept size and time never outlives a run: against the mirror's own list, or, when
    // the mirror has none (or is not there), against the list of the newest copy read back
    // intact this week. A file either list lacks is copied.
    std::string linkFrom;
    const manifest::Entries *linkChecksums = previousChecksums ? &*previousChecksums : nullptr;
    bool checkContent = false;
    std::optional<LinkBase> base;
    if (options.linkUnchanged && ownMirror) {
        linkFrom = target;
    } else if (!options.linkUnchanged && options.linkVerified && ownMirror && previousChecksums) {
        linkFrom = target;
        checkContent = true;
    } else if (options.linkVerified && options.recordChecksums && trusted && (base = trusted(mirror))) {
        linkFrom = fileops::toUtf8(base->copy);
        linkChecksums = &base->checksums;
        checkContent = true;
    }
    // Measuring reads the state of every file once more, which costs as much as a linked
    // refresh itself. Where the drive has room for the saves as last recorded twice over, the
    // room is left to the copy, which still stops at a full drive with the mirror as it was.
    const std::string backupFolder = fileops::toUtf8(mirror.parent_path());
    const std::optional<BackupRecord> last
        = options.checkSpace && !linkFrom.empty() ? recordedBackup(backupFolder, target) : std::nullopt;
    std::vector<std::string> roomMade;
    if (options.checkSpace && !(last && hasRoomToSpare(source, backupFolder, last->bytes, files))) {
        copyOptions.measured = measureTree(source, copyOptions.keepOut, linkFrom);
        roomMade = ensureRoom(source, backupFolder, *copyOptions.measured, options);
    }

    const std::string buildingPath = fileops::toUtf8(building);
    manifest::Entries ownChecksums;
    manifest::Entries &checksums = options.checksums ? *options.checksums : ownChecksums;
    if (options.recordChecksums)
        copyOptions.checksums = &checksums;
    CopyReport report;
    std::vector<MissingEntry> missing; // entries the new mirror has no copy of at all
    std::vector<std::string> written; // files the new mirror does not share with the old one
    try {
        createFolderWithParents(buildingPath, files);
        report = copyTree(source, buildingPath, copyOptions, linkFrom, linkChecksums, &written, checkContent);
        report.roomMade = roomMade;

        // A file that could not be copied keeps the copy it had in the previous mirror. One in
        // use elsewhere is a note; any other is listed all the same (with the earlier copy said),
        // so that a mirror that was not counted never lists as a good backup after a restart.
        auto keepPrevious = [&](std::string &entryTarget, const std::string &reason, bool listedWhenKept) {
            const std::string relative = entryTarget.substr(buildingPath.size());
            const fs::path previous = fileops::fromUtf8(target + relative);
            std::error_code error;
            bool kept = false;
            if (!othersMirror && fs::is_regular_file(previous, error)) {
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
            else if (listedWhenKept)
                missing.push_back(
                    { relativeKey(buildingPath, entryTarget), reason + "; " + std::string(earlierCopyKept) });
            entryTarget = target + relative;
        };
        for (SkippedFile &skipped : report.skipped)
            keepPrevious(skipped.target, std::string(inUseReason), false);
        for (FailedEntry &failed : report.failed) {
            if (!failed.caseClash) {
                keepPrevious(failed.target, failed.reason, true);
                continue;
            }
            // Its previous copy would be found under the other file's name and overwrite it.
            missing.push_back({ relativeKey(buildingPath, failed.target), failed.reason });
            failed.target = target + failed.target.substr(buildingPath.size());
        }
        // The saves changed in every pass: the mirror holds no one moment of these.
        for (const std::string &changing : report.unsettled)
            missing.push_back({ fileops::toUtf8(fileops::fromUtf8(changing).generic_u8string()),
                "changed in every pass of the copy" });
        flushCopy(buildingPath, options);
    } catch (...) {
        removeQuietly(building, files);
        throw;
    }

    // The mirror being replaced is kept in the history when asked (a tick whose links failed
    // shares nothing: its snapshot would cost a whole copy; the first refresh of a run keeps
    // the saves as the last run left them all the same), and always when the new one lacks
    // what it holds: the last good mirror is never replaced by a worse one that nothing else
    // keeps. The name comes from the catalog, which is input: only a plain copy name is used.
    const bool hadMirror = isFolder(mirror);
    std::string historyName
        = isFinishedBackupName(options.historyName) && !(options.linkUnchanged && report.linksFailed)
        ? options.historyName
        : std::string();
    if (historyName.empty() && hadMirror && !missing.empty() && !isMarkedIncomplete(mirror) && !holdsNothing(mirror))
        historyName = snapshotNameOf(mirror);
    std::optional<fs::path> snapshot;
    if (othersMirror) {
        const std::string named
            = isFinishedBackupName(options.historyName) ? options.historyName : snapshotNameOf(mirror);
        try {
            createFolderWithParents(fileops::toUtf8(historyOf(mirror)), files);
            snapshot = freeOwnedSnapshotPath(
                historyOf(mirror), parseBackupName(named)->timestamp, ownerLabel(*mirrorOwner, *options.owner));
            if (!snapshot)
                throw fs::filesystem_error("Cannot keep the saves of " + ownerLabel(*mirrorOwner, *options.owner)
                        + " that current-save holds in the history",
                    historyOf(mirror), std::make_error_code(std::errc::file_exists));
            removeListsOf(*snapshot, files);
        } catch (...) {
            removeQuietly(building, files);
            throw;
        }
    } else if (hadMirror && !historyName.empty()) {
        try {
            snapshot = snapshotPlace(mirror, historyName, files);
        } catch (const std::exception &error) {
            logLine(std::string("Could not keep the previous mirror in the history: ") + error.what());
        }
    }
    // Where the replaced mirror goes: at once into the history, or aside until it is removed.
    // Its lists go first, so that a kill leaves a mirror without a list, never a list that
    // describes another mirror.
    const fs::path aside = snapshot ? *snapshot : retired;
    auto putBack = [&] {
        moveChecksums(aside, mirror, files);
        removeFileQuietly(missingListPath(aside), files);
        removeOwnerRecord(aside, files); // the mirror still has its own
    };
    std::vector<std::string> held; // files an in-place refresh could not replace
    bool inPlace = false;
    if (hadMirror) {
        try {
            copyMissingList(mirror, aside, files);
            copyOwnerRecord(mirror, aside, files);
        } catch (...) {
            // Moved unmarked, an incomplete mirror would pass for a complete one.
            putBack();
            removeQuietly(building, files);
            throw;
        }
        moveChecksums(mirror, aside, files);
        try {
            files.rename(mirror, aside);
        } catch (const std::system_error &error) {
            putBack();
            if (stopsEverything(fileops::classifyError(error.code()))) {
                removeQuietly(building, files);
                throw;
            }
            // Windows refuses to rename a folder while any file in it is open elsewhere (a
            // preview pane, a scanner, a sync client): the complete build moves in file by
            // file instead, rather than leaving the mirror stale for the whole run. The state
            // it replaces is kept first, by links.
            inPlace = true;
        }
    }
    if (inPlace) {
        try {
            if (snapshot) {
                keepByLinks(mirror, *snapshot, files);
                copyOwnerRecord(mirror, *snapshot, files);
            }
            // Before the first file moves in: from here on the mirror holds these saves.
            if (options.owner)
                writeOwnerRecord(mirror, *options.owner, files);
            else
                removeOwnerRecord(mirror, files);
        } catch (...) {
            removeQuietly(building, files);
            throw;
        }
        removeChecksums(mirror, files);
        held = updateInPlace(building, mirror, files);
        report.refreshedInPlace = true;
        for (const std::string &key : held) {
            // Still its copy from an earlier refresh, and said so: the list names what is there.
            missing.push_back({ key, std::string(inUseReason) + "; " + std::string(earlierCopyKept) });
            report.failed.push_back({ fileops::toUtf8(fileops::fromUtf8(source) / fileops::fromUtf8(key)),
                fileops::toUtf8(mirror / fileops::fromUtf8(key)), "in use by another program" });
            std::erase(written, key);
            const auto known = previousChecksums ? previousChecksums->find(key) : manifest::Entries::const_iterator();
            if (previousChecksums && known != previousChecksums->end()) {
                checksums[key] = known->second;
                continue;
            }
            try {
                checksums[key] = manifest::hashFile(mirror / fileops::fromUtf8(key));
            } catch (const std::system_error &) {
                checksums.erase(key);
            }
        }
        if (!missing.empty())
            writeMissingList(target, missing, files);
    } else {
        try {
            // Said before the new mirror takes its name: a kill in between marks a complete
            // mirror, never the reverse.
            if (!missing.empty())
                writeMissingList(target, missing, files);
            // Whose saves these are, published with them: a kill in between leaves a record
            // without its mirror, which the repair removes or replaces.
            if (options.owner)
                writeOwnerRecord(mirror, *options.owner, files);
            else
                removeOwnerRecord(mirror, files);
            files.rename(building, mirror);
        } catch (...) {
            if (hadMirror) {
                try {
                    files.rename(aside, mirror);
                    moveChecksums(aside, mirror, files);
                    if (nameTaken(missingListPath(aside)))
                        files.rename(missingListPath(aside), missingListPath(mirror));
                    else
                        removeFileQuietly(missingListPath(mirror), files);
                    if (nameTaken(ownerRecordPath(aside)))
                        files.rename(ownerRecordPath(aside), ownerRecordPath(mirror));
                    else
                        removeOwnerRecord(mirror, files);
                } catch (const std::exception &) {
                    // The replaced mirror stays aside; the next refresh or the repair puts it back.
                }
            } else {
                removeOwnerRecord(mirror, files);
            }
            removeQuietly(building, files);
            throw;
        }
    }
    if (options.recordChecksums)
        writeChecksums(mirror, checksums, files);
    if (missing.empty())
        removeMissingList(target, files);

    const fs::path history = historyOf(mirror);
    if (snapshot && othersMirror) {
        report.snapshot = fileops::toUtf8(*snapshot);
        report.otherOwner = mirrorOwner;
        logLine("Kept the mirror of another PC's saves in the history: " + fileops::toUtf8(*snapshot));
        // The newest snapshot of this PC now stands against another mirror.
        forgetNewestRecord(history, files);
    } else if (snapshot) {
        report.snapshot = fileops::toUtf8(*snapshot);
        try {
            const std::optional<std::vector<HistoryFile>> own = options.recordChecksums && previousChecksums
                ? std::optional(notShared(*snapshot, *previousChecksums, checksums, written))
                : std::nullopt;
            recordKeptSnapshot(history, *snapshot, own, mirror, files, options.keptAt);
        } catch (const std::exception &error) {
            logLine(std::string("Could not record the previous mirror in the history: ") + error.what());
        }
    } else {
        // Files the newest snapshot shared with the replaced mirror may now be the history's alone.
        forgetNewestRecord(history, files);
        if (hadMirror && !inPlace) {
            // Under a work name first: a kill while it is removed leaves no folder that looks
            // like a mirror to keep.
            try {
                files.rename(retired, building);
                removeLeftover(building, files);
            } catch (const std::exception &error) {
                logLine(std::string("Could not remove the previous mirror: ") + error.what());
            }
            removeFileQuietly(missingListPath(retired), files);
            removeChecksums(retired, files);
            removeOwnerRecord(retired, files);
        }
    }
    return report;
}

} // namespace

} // namespace kestrane::backup
