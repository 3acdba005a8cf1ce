#pragma once

#include "base/copy_options.h"
#include "base/folder_lock.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::backup {

// The age rule alone: of snapshots counted at the given times (oldest first, as the history
// keeps them), the indexes that go as of `now`, for refreshes every `interval` seconds.
// A snapshot's age is the time the history saw pass since it: each gap between two
// snapshots, and the one from the newest to `now`, counts at most two intervals, so a
// clock moved forward (or days between two runs) ages nothing at once; a time after `now`
// counts as now. All of the last 2 hours stay, then the newest of each hour of the last
// 24 hours; the newest snapshots, two hours' worth at the interval, always stay.
std::vector<std::size_t> historyToRemove(
    const std::vector<std::time_t> &counted, std::time_t now, std::time_t interval = 5 * 60);

// What thinning may take besides the age rule.
struct HistoryRules {
    // The bytes only the history holds (files not shared with the mirror) may be at most this,
    std::uint64_t capBytes = std::numeric_limits<std::uint64_t>::max();
    // and the drive keeps this much free,
    std::uint64_t keepFree = 0;
    // but for these two no more is removed than `justKept` (the snapshot this refresh kept)
    // holds alone: a history never shrinks faster than it grows. None: nothing goes for them.
    std::string justKept;
    // Seconds between two refreshes: the age rule's measure of time that really passed.
    std::time_t interval = 5 * 60;
};

// Thins out the snapshots of the folder's history as of `now` ("YYYYMMDD_HHMMSS") by the age
// rule (historyToRemove), then oldest first by the order the history kept them in (a record
// written when each was kept and never changed) while the rules' cap or free room is not
// met. The newest snapshot and snapshots kept because the saves were damaged never go.
// Each snapshot is renamed to a work name before it is removed, so a kill never leaves a
// partial snapshot under a final name. Returns the snapshots removed.
std::vector<std::string> pruneHistory(
    const LockedBackupFolder &folder, const std::string &now, const HistoryRules &rules);

// Makes `needed` bytes of room on the drive by removing old snapshots of the folder's history,
// oldest first, never the newest one nor one kept because the saves were damaged: for
// making room for a copy. When all that may go would not free that much, nothing is removed.
// Returns the snapshots removed.
std::vector<std::string> makeRoomInHistory(const LockedBackupFolder &folder, std::uint64_t needed);
// The most makeRoomInHistory could free there, removing no snapshot (records it measures
// again are written).
std::uint64_t roomInHistory(const LockedBackupFolder &folder);

// The history of `folder` as what may go to make room, and nothing else.
class HistoryRoom final : public RoomMaker {
public:
    explicit HistoryRoom(const LockedBackupFolder &folder)
        : m_folder(folder)
    {
    }
    std::vector<std::string> makeRoom(std::uint64_t lacking) const override
    {
        return makeRoomInHistory(m_folder, lacking);
    }

private:
    const LockedBackupFolder &m_folder;
};

// Notes that the saves held `bytes` on the day of `now` ("YYYYMMDD_HHMMSS") in the history's
// record, and returns the largest they have been on the last days they were refreshed: what
// the history's cap and free room are measured by, so that saves a game cut short never
// shrink the history.
std::uint64_t noteSavesSize(const LockedBackupFolder &folder, const std::string &now, std::uint64_t bytes);

// Why the mirror a refresh made looks damaged next to `snapshot`, the one it replaced (a
// file cut to 0 bytes, most of the bytes gone, most of the files gone): a few words for the
// player. None when it does not.
std::optional<std::string> savesDamage(const std::string &snapshot, const std::string &mirror);
// Marks `snapshot` as kept because the saves were damaged after it: thinning and making
// room leave it alone until the player deletes it. The oldest of more than a few such marks
// is lifted, so a game that keeps shrinking its saves cannot fill the drive.
void keepAsBeforeDamage(const LockedBackupFolder &folder, const std::string &snapshot, const std::string &why);
bool isKeptAsBeforeDamage(const std::string &snapshot);

} // namespace kestrane::backup
