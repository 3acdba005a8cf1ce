#pragma once

#include "base/backup_records.h"
#include "base/mirror_owner.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrane {

enum class BackupKind { Launch, Manual, Mirror, BeforeRestore, History };

struct BackupEntry {
    BackupKind kind;
    std::string path; // UTF-8, native separators
    std::string timestamp; // "YYYYMMDD_HHMMSS": from the folder name, or the mirror's newest file
    std::uint64_t fileCount = 0;
    std::uint64_t totalBytes = 0;
    int sequence = 1; // among copies of the same timestamp ("_savefile-2" is 2)
    // Entries of the saves this copy lacks (see backup::readMissingList); 0 for a complete one.
    std::uint64_t missingCount = 0;
    std::vector<std::string> missing; // the first few, relative paths
    // It lacks entries for another reason than their being in use: not counted as a backup.
    bool uncounted = false;
    // Whose saves the mirror or a snapshot of it holds, from its record; none without one.
    std::optional<backup::MirrorOwner> owner;
};

// Every backup under the backup folder, newest first. Folders of copies in progress or
// interrupted are left out. A missing backup folder gives an empty list.
std::vector<BackupEntry> listBackups(const std::string &backupFolder);

// The same entries in the same order without walking the timestamped copies: their
// fileCount and totalBytes are 0, to be filled in by measureBackup. Only the mirror, whose
// time comes from its newest file, is walked (and so carries its size).
std::vector<BackupEntry> listBackupNames(const std::string &backupFolder);

struct BackupSize {
    std::uint64_t fileCount = 0;
    std::uint64_t totalBytes = 0;
};
// The files and bytes of one backup's tree (one of `folder`); what cannot be read counts as
// nothing. A tree that had to be walked is recorded, so that the next listing need not walk
// it again.
BackupSize measureBackup(const backup::LockedBackupFolder &folder, const std::string &path);
// The same for one of many backups of a listing: what it walked goes into `records`, for
// saveRecords to write once at the end of the listing.
BackupSize measureBackup(const std::string &path, backup::RecordBatch &records);
// Writes the gathered records into the catalog of `folder`, the batch's own. Never throws.
void saveRecords(const backup::LockedBackupFolder &folder, backup::RecordBatch &records);

} // namespace kestrane
