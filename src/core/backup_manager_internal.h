#pragma once

// What the backup manager's files share; not for use outside src/core.

#include "base/backup_store.h"
#include "base/keep_policy.h"
#include "core/backup_manager.h"

#include <QPointer>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

namespace kestrane {

// The timestamped copies a keep policy rules over (launch, manual and safety copies), in the
// order they were made: by the time in their names, and `justMade` (a copy this run just
// finished, whatever its name says after a clock was set back) last of its kind.
struct PolicyCopies {
    std::vector<std::string> paths;
    std::vector<backup::CopyTime> times;
};
PolicyCopies listPolicyCopies(const std::string &backupFolder, const std::string &justMade = {});

// After a counted copy, on the backup queue with the lock held: removes what the policy lets
// go as of `now` ("YYYYMMDD_HHMMSS"), each through deleteBackup so that its lists go with it.
// A copy that cannot be removed is logged and left. Returns the copies removed.
std::vector<std::string> applyKeepPolicy(const backup::LockedBackupFolder &locked, const backup::KeepPolicy &policy,
    const std::string &now, const std::string &justMade);

// What the policy lets go once the next launch copy is made, oldest first: what it removes
// next, and what room-making may take before then.
std::vector<std::string> keepPolicyNext(
    const std::string &backupFolder, const backup::KeepPolicy &policy, const std::string &now);

// What may go to make room (CopyOptions::roomMaker): old mirror snapshots first (never the newest, never one kept
// because the saves were damaged), then the launch copies beyond the policy: for a launch copy, those it will push out;
// for any other copy, those the policy lets go already. Never a manual or safety copy, and nothing at all when all that
// may go would not make the room.
std::vector<std::string> makeRoomForCopy(const backup::LockedBackupFolder &locked, const backup::KeepPolicy &policy,
    const std::string &now, std::uint64_t lacking, bool forLaunchCopy);

// makeRoomForCopy as what may go to make room for the copy a locked job makes.
class PolicyRoom final : public backup::RoomMaker {
public:
    PolicyRoom(const backup::LockedBackupFolder &locked, backup::KeepPolicy policy, std::string now, bool forLaunchCopy)
        : m_locked(locked)
        , m_policy(std::move(policy))
        , m_now(std::move(now))
        , m_forLaunchCopy(forLaunchCopy)
    {
    }
    std::vector<std::string> makeRoom(std::uint64_t lacking) const override
    {
        return makeRoomForCopy(m_locked, m_policy, m_now, lacking, m_forLaunchCopy);
    }

private:
    const backup::LockedBackupFolder &m_locked;
    backup::KeepPolicy m_policy;
    std::string m_now;
    bool m_forLaunchCopy;
};

} // namespace kestrane

namespace kestrane {

// Room left on the backup drive that a player is warned under: a twentieth of the drive, at
// most 5 GB.
std::uint64_t freeRoomMargin(std::uint64_t capacity);

// After a counted copy: when the next copy of `nextCopy` bytes would leave less than the
// margin free on the drive of `backupFolder`, the player is told, with what to do. Looks at
// the drive off the GUI thread.
QCoro::Task<> warnBeforeTheDriveFills(
    QPointer<BackupManager> manager, std::string backupFolder, std::uint64_t nextCopy);

} // namespace kestrane
