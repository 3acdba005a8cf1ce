#include "base/backup_delete.h"

#include "base/backup_manifest.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/file_ops.h"
#include "base/mirror_owner.h"
#include "base/store_internal.h"
#include "base/verify_record.h"

#include <stdexcept>
#include <system_error>

namespace kestrane::backup {
namespace fs = std::filesystem;

void deleteBackup(const LockedBackupFolder &folder, const std::string &path)
{
    const FileSystem &files = folder.files();
    const fs::path normal = fileops::fromUtf8(path).lexically_normal();
    const fs::path target = normal.has_filename() ? normal : normal.parent_path();
    const std::string name = fileops::toUtf8(target.filename());
    // The last guard before a tree is removed: only a backup's own folder is ever taken.
    if (!isKeptCopyName(name) && name != currentSaveFolder)
        throw std::invalid_argument("Not a backup folder: " + path);
    std::error_code ec;
    if (fileops::kindOf(target) != fileops::EntryKind::Folder)
        throw BackupFailure(BackupFailure::Reason::SourceMissing, "The backup is no longer there: " + path);

    const fs::path work = target.parent_path() / fileops::fromUtf8(name + std::string(incompleteSuffix));
    try {
        // What an earlier interrupted delete or copy left under the work name goes first.
        if (fs::exists(work, ec))
            files.removeTree(work);
        try {
            files.rename(target, work);
        } catch (const std::system_error &error) {
            throw failureFrom(error, "The backup was not deleted (" + path + ")");
        }
        // From here on it is no backup any more; nothing marks it either.
        removeMissingList(fileops::toUtf8(target), files);
        removeChecksums(target, files); // they now describe nothing
        removeOwnerRecord(target, files);
        removeVerifyRecord(files, target);
        files.removeTree(work);
    } catch (const BackupFailure &) {
        throw;
    } catch (const std::system_error &error) {
        throw failureFrom(error, "Part of the deleted backup is still on the disk (" + fileops::toUtf8(work) + ")");
    }
}

} // namespace kestrane::backup
