#include "base/timestamped_copy.h"

#include "base/backup_failure.h"
#include "base/backup_layout.h"
#include "base/backup_records.h"
#include "base/debug_log.h"
#include "base/disk_space.h"
#include "base/file_ops.h"
#include "base/linked_copy.h"
#include "base/mirror_history.h"
#include "base/store_internal.h"
#include "base/tree_copy.h"
#include "base/verify_record.h"

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

// How a copy shares files: from which earlier copy of its backup folder, if any.
struct Sharing {
    const LinkBase *base = nullptr;
    bool inBackupFolder = false; // its records are kept (and stale ones removed)
};

CopyReport takeCopy(const std::string &source, const std::string &parentFolder, std::string_view timestamp,
    const CopyOptions &options, const Sharing &sharing);

} // namespace

CopyReport takeTimestampedCopy(const LockedBackupFolder &folder, CopyKind kind, const std::string &source,
    std::string_view timestamp, CopyOptions options)
{
    options.files = &folder.files();
    // The caller may widen what goes to make room (a keep policy); the history is the least.
    const HistoryRoom history(folder);
    if (!options.roomMaker)
        options.roomMaker = &history;
    const std::time_t now = options.now.value_or(std::time(nullptr));
    std::optional<LinkBase> base;
    // Without a recent whole copy this one is made whole: sharing stays bounded to a week.
    if (options.linkVerified && options.recordChecksums && hasRecentWholeCopy(folder.folder(), now))
        base = newestTrustedCopy(folder.folder(), now);
    const std::string parent = folder.folder().copies(kind);
    // A link never crosses drives (a folder of the backup folder mounted from elsewhere).
    if (base && !folder.files().sameVolume(base->copy, fileops::fromUtf8(parent)))
        base.reset();
    return takeCopy(source, parent, timestamp, options, { base ? &*base : nullptr, true });
}

CopyReport takeTimestampedCopy(
    const std::string &source, const std::string &parentFolder, std::string_view timestamp, const CopyOptions &options)
{
    return takeCopy(source, parentFolder, timestamp, options, {});
}

namespace {

CopyReport takeCopy(const std::string &source, const std::string &parentFolder, std::string_view timestamp,
    const CopyOptions &options, const Sharing &sharing)
{
    if (!folderExists(source))
        throw BackupFailure(BackupFailure::Reason::SourceMissing, "The save folder cannot be found: " + source);
    // Absolute, so that every target path of the copy starts with the work folder's path.
    const std::string parent = absoluteText(parentFolder);
    // Copies interrupted by a crash or kill are never finished: the save has moved on since.
    removeIncompleteCopies(fileops::fromUtf8(parent), filesOf(options));
    // A finished copy is never written again: a second copy with the same timestamp (two in
    // one second, a clock set back) takes the next free name.
    const std::string finalPath = freeBackupFolder(parent, timestamp);
    const std::string workPath = finalPath + std::string(incompleteSuffix);
    // Our own work folder must start empty, or stale files would join the copy.
    if (folderExists(workPath))
        filesOf(options).removeTree(fileops::fromUtf8(workPath));

    CopyOptions copyOptions = options;
    withParentKeptOut(copyOptions, finalPath);
    std::vector<std::string> roomMade;
    // Linked files take no room; a file found changed by its content is written after all,
    // which the copy's own check of a full drive catches.
    const std::string linkFrom = sharing.base ? fileops::toUtf8(sharing.base->copy) : std::string();
    // The space check reads the tree; the copy takes those readings as its first (the settle
    // passes read it afresh).
    FolderListings listed;
    if (options.checkSpace) {
        copyOptions.measured = measureAndList(source, copyOptions.keepOut, linkFrom, listed);
        roomMade = ensureRoom(source, parent, *copyOptions.measured, options);
    }

    const fs::path work = fileops::fromUtf8(workPath);
    const fs::path final = fileops::fromUtf8(finalPath);
    manifest::Entries ownChecksums;
    manifest::Entries &checksums = options.checksums ? *options.checksums : ownChecksums;
    if (options.recordChecksums)
        copyOptions.checksums = &checksums;
    CopyReport report;
    bool linkedRecorded = false;
    // Where one flush of the volume makes the copy durable, it takes the list along: no flush
    // of its own.
    const bool listWithCopy
        = options.recordChecksums && options.flush == FlushMode::Platform && fileops::canFlushVolume();
    bool listStaged = false;
    try {
        createFolderWithParents(workPath, filesOf(options));
        report = copyTree(source, workPath, copyOptions, linkFrom, sharing.base ? &sharing.base->checksums : nullptr,
            nullptr, true, &listed);
        report.roomMade = roomMade;
        if (listWithCopy)
            listStaged = stageChecksums(final, checksums, filesOf(options));
        flushCopy(workPath, options);
        // Said before the copy gets its final name, so that it never looks complete.
        std::vector<MissingEntry> missing;
        for (const SkippedFile &skipped : report.skipped)
            missing.push_back({ relativeKey(workPath, skipped.target), std::string(inUseReason) });
        for (const FailedEntry &failed : report.failed)
            missing.push_back({ relativeKey(workPath, failed.target), failed.reason });
        for (const std::string &changing : report.unsettled)
            missing.push_back({ fileops::toUtf8(fileops::fromUtf8(changing).generic_u8string()),
                "changed in every pass of the copy" });
        if (!missing.empty())
            writeMissingList(finalPath, missing, filesOf(options));
        // Ones left by a removed backup of the same name.
        removeChecksums(final, filesOf(options));
        if (sharing.inBackupFolder)
            removeVerifyRecord(filesOf(options), final);
        // Said before the copy gets its final name too: a finished copy without it is whole.
        if (report.linkedFiles > 0) {
            recordLinked(filesOf(options), final, sharing.base->copy);
            linkedRecorded = true;
        }
        filesOf(options).rename(work, final);
    } catch (...) {
        if (linkedRecorded)
            removeLinkedRecord(filesOf(options), final);
        if (listStaged)
            unstageChecksums(final, filesOf(options));
        removeQuietly(work, filesOf(options));
        throw;
    }
    if (listStaged)
        publishStagedChecksums(final, filesOf(options));
    else if (options.recordChecksums)
        writeChecksums(final, checksums, filesOf(options));
    if (options.flush != FlushMode::None) {
        try {
            filesOf(options).flushFolder(fileops::fromUtf8(parent));
        } catch (const std::exception &error) {
            logLine(std::string("Could not flush the backup folder: ") + error.what());
        }
    }
    for (SkippedFile &skipped : report.skipped)
        skipped.target = finalPath + skipped.target.substr(workPath.size());
    for (FailedEntry &failed : report.failed)
        failed.target = finalPath + failed.target.substr(workPath.size());
    report.folder = finalPath;
    return report;
}

} // namespace

} // namespace kestrane::backup
