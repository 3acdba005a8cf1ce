#pragma once

#include "base/folder_lock.h"

#include <ctime>
#include <filesystem>
#include <optional>

// When a finished copy was last read back against its checksum list, kept beside it as
// "<copy>.verified" (never inside it: a restore would copy it into the saves). A copy is
// shared with later ones only while such a reading is recent and found it intact.
namespace kestrane::backup {

inline constexpr const char *verifyRecordSuffix = ".verified";

struct VerifyRecord {
    std::time_t when = 0; // seconds since 1970, by the caller's clock
    bool intact = false; // false: the reading found damage
    // Of a damaged copy: the files found differing, 0 when its checksum list itself is
    // damaged, -1 when not recorded (what is told of it again later says less then).
    long long damagedFiles = -1;
};

// Publishes the record of `copy`, a finished copy of `folder`, for its checksum list as it is
// now: a list written again later (its checksums recorded anew) makes the record stale.
// Throws std::system_error.
void recordVerify(const LockedBackupFolder &folder, const std::filesystem::path &copy, VerifyRecord record);
// The record of `copy`; none when there is none, it is not ours, or its list changed since.
std::optional<VerifyRecord> lastVerify(const std::filesystem::path &copy);
// Removes the record of `copy` (the copy is being deleted); failures are logged.
void removeVerifyRecord(const FileSystem &files, const std::filesystem::path &copy);

} // namespace kestrane::backup
