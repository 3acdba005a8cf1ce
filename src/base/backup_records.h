#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What each finished backup holds, recorded once when it is made, so that listings never
// walk it again. The records live in one catalog file in the backup folder, never inside a
// backup (a restore would copy them into the saves). A record is trusted only while the
// backup folder's own last write time is the one recorded with it.
namespace kestrane::backup {

inline constexpr const char *catalogFileName = ".kestrane-catalog";

struct BackupRecord {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string timestamp; // "YYYYMMDD_HHMMSS" of the copy's content
};

// Records `copy` (a folder below `backupFolder`) as it is now on disk. The caller holds the
// backup folder's lock. Failures are logged, never thrown: a missing record only costs a walk.
void recordBackup(const std::string &backupFolder, const std::string &copy, const BackupRecord &record);
// Forgets `copy`, whose content changed in place.
void forgetBackup(const std::string &backupFolder, const std::string &copy);
// The record of `copy`, if there is one and the folder has not changed since.
std::optional<BackupRecord> recordedBackup(const std::string &backupFolder, const std::string &copy);

} // namespace kestrane::backup
