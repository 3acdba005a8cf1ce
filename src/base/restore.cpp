#include "base/restore.h"

#include "base/backup_manifest.h"
#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/store_internal.h"

#include "base/timestamp.h"

#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kestrane {
namespace fs = std::filesystem;
using fileops::fromUtf8;
using fileops::toUtf8;

namespace {

// A request with what the lock brings: the backup folder and its file system.
struct LockedRequest : RestoreRequest {
    std::string backupRoot;
    const backup::FileSystem *files = nullptr;
};

fs::path siblingOf(const fs::path &folder, const char *tag)
{
    return folder.parent_path() / ("." + toUtf8(folder.filename()) + tag);
}

fs::path stagingOf(const fs::path &saveFolder)
{
    return siblingOf(saveFolder, ".kestrane-restore");
}

fs::path replacedOf(const fs::path &saveFolder)
{
    return siblingOf(saveFolder, ".kestrane-replaced");
}

// The backups' own tree copy (loop and keep-out guards, error kinds, flushing), except that
// every file must arrive: a restore that left one out would not be the backup. A drive that
// stops the copy is told as what the restore was doing: the copy's own sentence names the
// backup drive, and a restore writes beside the saves too.
void copyTree(const fs::path &source, const fs::path &target, const LockedRequest &request,
    const backup::TreeSize &measured, const std::string &doing, manifest::Entries *checksums = nullptr)
{
    backup::CopyOptions options;
    options.checksums = checksums;
    options.strict = true;
    options.stop = request.stop;
    options.files = request.files;
    options.progress = request.progress;
    options.measured = measured;
    options.keepOut = { request.backupRoot };
    const std::string sourceText = toUtf8(source), targetText = toUtf8(target);
    try {
        backup::createFolderWithParents(targetText, backup::filesOf(options));
        backup::copyDirectory(sourceText, targetText, options);
        backup::flushCopy(targetText, options);
    } catch (const backup::BackupFailure &failure) {
        using Reason = backup::BackupFailure::Reason;
        logLine(std::string("Restore copy failed: ") + failure.what());
        if (failure.reason() == Reason::OutOfSpace)
            throw backup::BackupFailure(Reason::OutOfSpace, doing + ": the drive is full");
        if (failure.reason() == Reason::Device)
            throw backup::BackupFailure(Reason::Device, doing + ": the drive failed or is no longer there");
        throw;
    }
}

// A safety copy is a copy like any other: it gets its checksum list, so that it can be
// verified before it is brought back. The list is an aid, never a reason to fail.
void writeSafetyChecksums(
    const fs::path &copy, const backup::FileSystem &files, const manifest::Entries *recorded = nullptr)
{
    try {
        manifest::write(manifest::manifestPathOf(copy), recorded ? *recorded : manifest::record(copy), files);
    } catch (const std::exception &e) {
        logLine(std::string("Could not record the checksums of the safety copy: ") + e.what());
    }
}

fs::path withoutTrailingSeparator(fs::path p)
{
    p = p.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p.root_path())
        p = p.parent_path();
    return p;
}

bool isInside(const fs::path &inner, const fs::path &outer)
{
    const fs::path rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

} // namespace

namespace {

fs::path safetyFolderOf(const fs::path &root)
{
    return fromUtf8(backup::BackupFolder(toUtf8(root)).copies(backup::CopyKind::BeforeRestore));
}

// Gives the replaced save folder its place as the safety copy, in one rename; false where
// that cannot be (another volume, or the name is taken).
bool keepAsSafetyCopy(const fs::path &replaced, const fs::path &finalName, const backup::FileSystem &files)
{
    try {
        backup::createFolderWithParents(toUtf8(finalName.parent_path()), files);
        if (fs::exists(fs::symlink_status(finalName)))
            return false;
        files.rename(replaced, finalName);
        return true;
    } catch (const std::exception &e) {
        logLine(std::string("Could not move the replaced saves into before-restore: ") + e.what());
        return false;
    }
}

// The folder that a save folder path stands for. A save folder that is a link (or a
// junction) stays the link the player made: the restore works in the folder it leads to,
// and so does the repair after an interrupted one, even while that folder is renamed aside.
fs::path realFolderOf(const fs::path &saveFolder)
{
    fs::path folder = fs::absolute(saveFolder);
    for (int hops = 0; hops < 32; ++hops) {
        const auto target = fileops::linkTarget(folder);
        if (!target)
            return folder;
        folder = withoutTrailingSeparator(target->is_absolute() ? *target : folder.parent_path() / *target);
    }
    throw backup::BackupFailure(backup::BackupFailure::Reason::Other,
        "The save folder " + toUtf8(saveFolder) + " is a link that leads back to itself");
}

std::string shown(const fs::path &path)
{
    return toUtf8(path.lexically_normal().make_preferred());
}

} // namespace

void recoverInterruptedRestore(const std::string &saveFolderText, const std::string &backupRoot,
    const std::string &timestamp, const backup::FileSystem &files)
{
    const fs::path saveFolder = realFolderOf(withoutTrailingSeparator(fromUtf8(saveFolderText)));
    const fs::path replaced = replacedOf(saveFolder), staging = stagingOf(saveFolder);
    if (fs::exists(replaced)) {
        if (!fs::exists(saveFolder)) {
            files.rename(replaced, saveFolder); // killed between the renames: back to the old content
        } else {
            // Killed after the swap. On the saves' own volume the replaced folder is the only
            // safety copy, so it is moved into place; elsewhere a copied one exists already.
            const fs::path root = withoutTrailingSeparator(fromUtf8(backupRoot));
            const bool sameVolume = !backupRoot.empty() && files.sameVolume(root, saveFolder);
            const bool kept = sameVolume
                && keepAsSafetyCopy(replaced,
                    fromUtf8(backup::freeBackupFolder(toUtf8(safetyFolderOf(root)),
                        timestamp.empty() ? localTimestamp(std::time(nullptr)) : timestamp)),
                    files);
            if (!kept && !sameVolume)
                files.removeTree(replaced);
        }
    }
    if (fs::exists(staging))
        files.removeTree(staging);
}

namespace {

using Reason = backup::BackupFailure::Reason;

RestoreResult restoreSteps(const LockedRequest &request, std::string &doing)
{
    const fs::path backup = withoutTrailingSeparator(fromUtf8(request.backupFolder));
    const fs::path root = withoutTrailingSeparator(fromUtf8(request.backupRoot));
    if (!fs::is_directory(backup))
        throw backup::BackupFailure(Reason::SourceMissing, "The backup " + shown(backup) + " no longer exists");
    const fs::path link = withoutTrailingSeparator(fromUtf8(request.saveFolder));
    if (link.empty() || link == link.root_path())
        throw backup::BackupFailure(Reason::Other, "The save folder is not set");
    const fs::path saveFolder = realFolderOf(link);
    const fs::path absBackup = fs::absolute(backup);
    for (const fs::path &save : { fs::absolute(link), saveFolder }) {
        if (absBackup == save || isInside(absBackup, save) || isInside(save, absBackup))
            throw backup::BackupFailure(Reason::Other, "The backup and the save folder overlap");
    }

    const backup::FileSystem &files = request.files ? *request.files : backup::nativeFileSystem();
    doing = "Could not finish the restore that was interrupted before";
    recoverInterruptedRestore(request.saveFolder, request.backupRoot, request.timestamp, files);

    RestoreResult result;
    const bool hadSaveFolder = fs::exists(saveFolder);
    if (hadSaveFolder && !fs::is_directory(saveFolder))
        throw backup::BackupFailure(Reason::Other, "The save folder " + shown(saveFolder) + " is a file, not a folder");
    result.madeSaveFolder = !hadSaveFolder;
    const fs::path parent = safetyFolderOf(root);
    // A safety copy is never written into another: a second restore in one second takes "-2".
    const fs::path finalName = fromUtf8(backup::freeBackupFolder(toUtf8(parent), request.timestamp));
    // On one volume the current saves become the safety copy by a rename, once the backup is
    // staged beside them; across volumes they are copied first, like every other backup.
    const bool byRename = hadSaveFolder && files.sameVolume(parent, saveFolder);

    if (hadSaveFolder && !byRename) {
        doing = "Could not keep a copy of your current saves in " + shown(parent);
        // The safety copy gets its final name only once complete, like every other copy.
        const fs::path partial = fromUtf8(toUtf8(finalName) + std::string(backup::incompleteSuffix));
        backup::createFolderWithParents(toUtf8(parent), files);
        if (fs::exists(partial))
            files.removeTree(partial);
        const backup::TreeSize saves = backup::measureTree(toUtf8(saveFolder), { toUtf8(root) });
        backup::checkSpace(toUtf8(saveFolder), toUtf8(parent), saves, files);
        manifest::Entries checksums;
        try {
            copyTree(saveFolder, partial, request, saves, doing, &checksums);
        } catch (...) {
            backup::removeQuietly(partial, files);
            throw;
        }
        files.rename(partial, finalName);
        writeSafetyChecksums(finalName, files, &checksums);
        result.safetyCopy = shown(finalName);
    }

    doing = "Could not copy the backup next to the save folder";
    const fs::path staging = stagingOf(saveFolder), replaced = replacedOf(saveFolder);
    const backup::TreeSize content = backup::measureTree(toUtf8(backup), { toUtf8(root) });
    backup::checkSpace(toUtf8(backup), toUtf8(saveFolder.parent_path()), content, files);
    try {
        copyTree(backup, staging, request, content, doing);
    } catch (const backup::BackupFailure &failure) {
        backup::removeQuietly(staging, files);
        // One file of the backup cannot be read (its permissions, a program holding it):
        // the player can act on that file, so name it and say how.
        if (failure.reason() == Reason::Entry)
            throw backup::BackupFailure(Reason::Entry,
                std::string(failure.what())
                    + ". Nothing was restored. Close any program that may hold this file and check that your "
                      "account may read it (on Windows: right-click it, Properties, Security), then try again, or "
                      "restore another backup");
        throw;
    } catch (...) {
        backup::removeQuietly(staging, files);
        throw;
    }
    if (hadSaveFolder) {
        doing = "Could not move your current saves aside";
        try {
            files.rename(saveFolder, replaced);
        } catch (...) {
            // A file of the save folder is in use: it stays exactly as it was.
            backup::removeQuietly(staging, files);
            throw;
        }
    }
    doing = "Could not put the backup in place of the saves";
    try {
        files.rename(staging, saveFolder);
    } catch (...) {
        if (hadSaveFolder) {
            try {
                files.rename(replaced, saveFolder);
            } catch (...) {
                // Left for recoverInterruptedRestore, which the next restore runs first.
            }
        }
        backup::removeQuietly(staging, files);
        throw;
    }
    if (byRename) {
        if (keepAsSafetyCopy(replaced, finalName, files)) {
            writeSafetyChecksums(finalName, files);
            result.safetyCopy = shown(finalName);
        } else {
            // The rename could not keep it (the name is taken, or the volumes differ after
            // all): a copy can. Where that fails too, the old saves stay where they are, and
            // the result says where that is.
            const fs::path partial = fromUtf8(toUtf8(finalName) + std::string(backup::incompleteSuffix));
            try {
                manifest::Entries checksums;
                copyTree(replaced, partial, request, backup::measureTree(toUtf8(replaced)),
                    "Could not copy the replaced saves into before-restore", &checksums);
                files.rename(partial, finalName);
                writeSafetyChecksums(finalName, files, &checksums);
                result.safetyCopy = shown(finalName);
                files.removeTree(replaced);
            } catch (const std::exception &e) {
                logLine(std::string("Could not copy the replaced saves into before-restore: ") + e.what());
                backup::removeQuietly(partial, files);
                if (result.safetyCopy.empty())
                    result.safetyCopy = shown(replaced);
            }
        }
    } else if (hadSaveFolder) {
        try {
            files.removeTree(replaced);
        } catch (const std::exception &e) {
            logLine(std::string("Could not remove the replaced save folder: ") + e.what());
        }
    }
    return result;
}

} // namespace

RestoreResult restoreBackup(const backup::LockedBackupFolder &backupRoot, const RestoreRequest &request)
{
    std::string doing = "Could not restore the backup";
    try {
        return restoreSteps({ request, backupRoot.root(), &backupRoot.files() }, doing);
    } catch (const backup::BackupFailure &) {
        throw;
    } catch (const std::system_error &error) {
        // filesystem_error included: its text ("rename /path: ...") is no sentence for a player.
        logLine(std::string("Restore failed: ") + error.what());
        throw backup::failureFrom(error, doing);
    }
}

} // namespace kestrane
