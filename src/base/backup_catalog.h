#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane {

enum class BackupKind { Launch, Manual, Mirror, BeforeRestore };

struct BackupEntry {
    BackupKind kind;
    std::string path; // UTF-8, native separators
    std::string timestamp; // "YYYYMMDD_HHMMSS": from the folder name, or the mirror's newest file
    std::uint64_t fileCount = 0;
    std::uint64_t totalBytes = 0;
};

// Every backup under the backup folder, newest first. Folders of copies in progress or
// interrupted are left out. A missing backup folder gives an empty list.
std::vector<BackupEntry> listBackups(const std::string &backupFolder);

} // namespace kestrane
