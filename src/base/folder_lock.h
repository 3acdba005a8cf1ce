#pragma once

#include "base/backup_folder.h"
#include "base/file_ops.h"

#include <chrono>

namespace kestrane::backup {

class LockedBackupFolder;

// Holds the backup folder for one Kestrane while it copies, refreshes or restores there,
// waiting up to `wait` for another to finish; then BackupFailure(FolderBusy). A lock left
// by a program that died is taken over at once. Makes the backup folder if it is missing.
LockedBackupFolder lockBackupFolder(
    const BackupFolder &folder, std::chrono::milliseconds wait = std::chrono::seconds(10));

// A backup folder whose lock this process holds for as long as this lives. Every operation
// that writes into a backup folder takes one, so that no write happens there without the
// lock; only lockBackupFolder makes one.
class LockedBackupFolder {
public:
    LockedBackupFolder(LockedBackupFolder &&) noexcept = default;
    LockedBackupFolder(const LockedBackupFolder &) = delete;
    LockedBackupFolder &operator=(const LockedBackupFolder &) = delete;
    LockedBackupFolder &operator=(LockedBackupFolder &&) = delete;

    const BackupFolder &folder() const { return m_folder; }
    const std::string &root() const { return m_folder.root(); }
    const FileSystem &files() const { return m_folder.files(); }

private:
    LockedBackupFolder(BackupFolder folder, fileops::ExclusiveLock lock)
        : m_folder(std::move(folder))
        , m_lock(std::move(lock))
    {
    }
    friend LockedBackupFolder lockBackupFolder(const BackupFolder &folder, std::chrono::milliseconds wait);

    BackupFolder m_folder;
    fileops::ExclusiveLock m_lock;
};

} // namespace kestrane::backup
