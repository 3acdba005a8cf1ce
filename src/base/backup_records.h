#pragma once

#include "base/file_system.h"
#include "base/folder_lock.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What each finished backup holds, recorded once when it is made, so that listings never
// walk it again. The records live in one catalog file in the backup folder, never inside a
// backup (a restore would copy them into the saves). A record is trusted only while the
// backup folder's own last write time is the one recorded with it.
namespace kestrane::backup {

inline constexpr const char *catalogFileName = ".kestrane-catalog";
// The catalog, like the settings file, is input: a larger one is not read (it costs walks).
inline constexpr std::uint64_t maxCatalogBytes = 1024 * 1024;

struct BackupRecord {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::string timestamp; // "YYYYMMDD_HHMMSS" of the copy's content
};

// Records `copy` (a folder below the backup folder) as it is now on disk. Failures are
// logged, never thrown: a missing record only costs a walk.
void recordBackup(const LockedBackupFolder &folder, const std::string &copy, const BackupRecord &record);
// Forgets `copy`, whose content changed in place.
void forgetBackup(const LockedBackupFolder &folder, const std::string &copy);
// The record of `copy`, if there is one and the folder has not changed since.
std::optional<BackupRecord> recordedBackup(const std::string &backupFolder, const std::string &copy);

// Records gathered over one listing and written in one go: a first listing of a thousand
// unrecorded backups would otherwise rewrite the whole catalog a thousand times.
class RecordBatch {
public:
    explicit RecordBatch(std::string backupFolder);
    // Notes `copy` as it is now on disk (the time of its folder is read here).
    void add(const std::string &copy, const BackupRecord &record);
    bool empty() const;
    const std::string &backupFolder() const { return m_backupFolder; }
    // Writes what was gathered into the catalog of `folder` (the batch's own), one write for
    // all, and empties the batch. Failures are logged, never thrown.
    void commit(const LockedBackupFolder &folder);

private:
    struct Pending {
        std::string copy;
        std::int64_t folderTime = 0;
        BackupRecord record;
    };
    std::string m_backupFolder;
    mutable std::mutex m_mutex; // filled from whichever worker thread measures
    std::vector<Pending> m_pending;
};

// How many times this process has written a catalog: what a listing costs the drive.
std::uint64_t catalogWrites();

// The entries of the saves that a finished copy lacks (files that failed or were in use),
// kept beside it as "<copy>.missing.txt", one "<relative path>\t<reason>" a line, so that
// the copy is never taken for a complete one: not by the Backups page, not by a restore,
// not by someone opening the folder.
// The reason a list gives for a file left at its previous copy because another program held
// it: such a copy still counts as a backup; any other reason means it was not counted.
inline constexpr std::string_view inUseReason = "in use by another program";
struct MissingEntry {
    std::string path; // relative to the copy, with "/"
    std::string reason;
};
// Publishes the list for `copy` (which need not exist yet; see publishFile). Throws
// std::system_error.
void writeMissingList(
    const std::string &copy, const std::vector<MissingEntry> &entries, const FileSystem &files = nativeFileSystem());
// Removes the list of `copy`, if any; failures are logged.
void removeMissingList(const std::string &copy, const FileSystem &files = nativeFileSystem());
struct MissingList {
    std::uint64_t count = 0;
    std::vector<std::string> first; // the first few paths, for a question or a message
    bool onlyInUse = true; // every entry was in use elsewhere (see inUseReason)
};
// The list of `copy`; none when it has none (a complete copy). A list that cannot be read
// still marks the copy incomplete.
std::optional<MissingList> readMissingList(const std::string &copy);

} // namespace kestrane::backup
