#pragma once

// What the backup manager's files share; not for use outside src/core.

#include "base/backup_store.h"
#include "core/backup_manager.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrane {

// Entries the copy could not take are logged one by one by the copy; this says what they
// mean for the backup as a whole.
void logIncomplete(const char *what, const backup::CopyReport &report);
// The file system a copy with these options works on.
inline const backup::FileSystem &filesOf(const backup::CopyOptions &options)
{
    return options.files ? *options.files : backup::nativeFileSystem();
}
// A timestamped copy of the saves into the folder of `kind`, recorded for listings.
backup::CopyReport takeRecordedCopy(const backup::LockedBackupFolder &locked, backup::CopyKind kind,
    const std::string &save, const std::string &timestamp, const backup::CopyOptions &options);

struct BackupManager::LinkProbes {
    std::mutex mutex;
    std::map<std::string, bool> byFolder;

    // Asks the drive once per folder; a probe that gets no answer (a full drive) is asked
    // again next time, and meanwhile links are tried, a failed one turning them off.
    bool linksWork(const backup::LockedBackupFolder &folder)
    {
        const std::lock_guard lock(mutex);
        if (const auto known = byFolder.find(folder.root()); known != byFolder.end())
            return known->second;
        const std::optional<bool> answer = backup::canLinkFiles(folder);
        if (!answer)
            return true;
        byFolder[folder.root()] = *answer;
        return *answer;
    }
};

} // namespace kestrane
