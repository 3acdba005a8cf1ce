#pragma once

// Whose saves a mirror holds. Two PCs (or two accounts) with saves of their own can be set to
// one backup folder; each refresh would then replace the other's mirror. A small record beside
// a mirror, "<mirror>.owner", names the machine, the account and the save folder it was made
// from; it follows the mirror into the history. A mirror without one (made by an older
// Kestrane) counts as this PC's.
//
// Another owner's mirror is kept in the history as "<timestamp>_savefile[-n] (<whose>)": a
// name that older versions neither list nor thin (it is no finished copy's name to them), so
// they leave it alone.

#include "base/file_system.h"
#include "base/folder_lock.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::backup {

inline constexpr std::string_view ownerSuffix = ".owner";

struct MirrorOwner {
    std::string machine;
    std::string account;
    std::string saveFolder; // UTF-8, as configured
};

// The same saves: the same machine and account (names compared without regard to case, as
// Windows does) and the same save folder (a trailing separator aside; case too on Windows).
bool sameOwner(const MirrorOwner &a, const MirrorOwner &b);
// "alice on DESKTOP-1"; with the save folder's last name when that is all that tells `owner`
// apart from `other` ("alice on DESKTOP-1, wgs").
std::string ownerLabel(const MirrorOwner &owner, const MirrorOwner &other);

std::filesystem::path ownerRecordPath(const std::filesystem::path &copy);
// The record of `copy`; none when there is none or it cannot be read (it is input: anything
// odd and it is not used).
std::optional<MirrorOwner> readOwnerRecord(const std::filesystem::path &copy);
// Published (publishFile): a power cut leaves the old record or the new one, never half of
// one. Throws std::system_error.
void writeOwnerRecord(const std::filesystem::path &copy, const MirrorOwner &owner, const FileSystem &files);
// Gives `to` the record of `from`, or no record when `from` has none; `from` keeps its own.
// A record goes where its mirror goes before the mirror does, and leaves after: a kill never
// leaves a mirror without its record, or with another's. Throws std::system_error.
void copyOwnerRecord(const std::filesystem::path &from, const std::filesystem::path &to, const FileSystem &files);
void removeOwnerRecord(const std::filesystem::path &copy, const FileSystem &files = nativeFileSystem());

// "<finished name> (<label>)", the label cut to what a folder name may hold.
std::string ownedSnapshotName(std::string_view finishedName, std::string_view label);
// The finished name and the label of such a name; none for any other name.
struct OwnedSnapshotName {
    std::string finishedName;
    std::string label;
};
std::optional<OwnedSnapshotName> parseOwnedSnapshotName(std::string_view name);
// A finished copy's name, or another owner's snapshot's: what a listing shows.
bool isKeptCopyName(std::string_view name);
// Where another owner's mirror named after `timestamp` can go in `history`: the first free
// of "<timestamp>_savefile (<label>)", "-2", "-3", ...; none when every one is taken.
std::optional<std::filesystem::path> freeOwnedSnapshotPath(
    const std::filesystem::path &history, std::string_view timestamp, std::string_view label);
// Thins the snapshots of other owners in the folder's history by the history's age rule, each owner
// on its own, the newest of each always kept: the other PC keeps adding them while both
// share the folder. Returns the snapshots removed.
// `now` is "YYYYMMDD_HHMMSS"; `interval` the seconds between two refreshes, by which the
// age rule measures the time that really passed.
std::vector<std::string> thinOwnedSnapshots(
    const LockedBackupFolder &folder, const std::string &now, std::time_t interval);

} // namespace kestrane::backup
