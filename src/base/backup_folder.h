#pragma once

#include "base/file_system.h"

#include <string>
#include <string_view>
#include <vector>

namespace kestrane::backup {

// The kinds of copy the backup folder keeps, each in a folder of its own (backup_layout.h).
enum class CopyKind { Launch, Manual, BeforeRestore, History };

// A backup folder and the file system it is reached through. It knows where everything lives
// under it, so that no caller joins folder names; writing there takes a LockedBackupFolder
// (folder_lock.h).
class BackupFolder {
public:
    explicit BackupFolder(std::string root, const FileSystem &files = nativeFileSystem());

    const std::string &root() const { return m_root; }
    const FileSystem &files() const { return *m_files; }

    // Where the copies of a kind go ("<root>/manual-save", ...).
    std::string copies(CopyKind kind) const;
    // The mirror, "<root>/current-save", and the history of its snapshots.
    std::string mirror() const;
    std::string history() const;
    // The root and every folder of it: where a copy of the saves never descends.
    std::vector<std::string> keepOut() const;
    // A copy's name as the player finds it from the backup folder: "manual-save/<name>".
    static std::string relativeName(CopyKind kind, std::string_view name);

    // The backup folder that holds `copy`: the parent of the mirror, else the copy's
    // grandparent.
    static std::string holding(const std::string &copy);

private:
    std::string m_root;
    const FileSystem *m_files;
};

} // namespace kestrane::backup
