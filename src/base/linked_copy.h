#pragma once

// Copies that share unchanged files with an earlier copy by hard links: which earlier copy may
// be shared, and the whole copy at least once a week that bounds what one rotten block reaches.
//
// A copy that shares files has "<copy>.linked" beside it, published before the copy gets its
// final name and removed only after the copy lost it; so a finished copy without one shares
// nothing with an earlier copy (as every copy made before copies shared files). A record that
// cannot be written fails the copy rather than let a shared copy pass for a whole one.

#include "base/backup_folder.h"
#include "base/backup_manifest.h"
#include "base/file_system.h"

#include <ctime>
#include <filesystem>
#include <optional>

namespace kestrane::backup {

// A copy is shared only while a reading against its list found it intact this recently, and
// a whole copy is made when none of the copies made this recently is one.
inline constexpr std::time_t linkTrustSeconds = 7 * 24 * 60 * 60;

// An earlier copy a new one may share files with, and its checksum list.
struct LinkBase {
    std::filesystem::path copy;
    manifest::Entries checksums;
};

// The newest launch, manual or safety copy of `folder` that is complete, has a checksum list,
// and was last read back intact within linkTrustSeconds before `now` (a reading dated after
// `now` is not recent). Never the mirror or a snapshot of its history: those change in place.
std::optional<LinkBase> newestTrustedCopy(const BackupFolder &folder, std::time_t now);
// Whether a complete copy whose name dates it within linkTrustSeconds before `now` shares
// nothing with an earlier one.
bool hasRecentWholeCopy(const BackupFolder &folder, std::time_t now);

// Records that `copy` (not yet under that name) shares files with `base`; throws
// std::system_error.
void recordLinked(const FileSystem &files, const std::filesystem::path &copy, const std::filesystem::path &base);
bool isLinkedCopy(const std::filesystem::path &copy);
// Removes the record (the copy is deleted, or a new copy takes its name); failures are logged.
void removeLinkedRecord(const FileSystem &files, const std::filesystem::path &copy);

} // namespace kestrane::backup
