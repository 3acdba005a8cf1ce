#pragma once

#include "core/backup_manager.h"

#include "base/backup_catalog.h"
#include "base/backup_manifest.h"
#include "base/verify_record.h"

#include <QCoroTask>
#include <QPointer>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrane {

// What the Backups page asks of the backup folder: its listing, the sizes of its backups,
// their checks and their checksum lists. Listings and sizes are read off the GUI thread
// beside any copy (the page never waits for one); checks run on the manager's backup queue,
// never while a copy replaces what they read; every write runs there under the backup
// folder's lock. Without a manager (it has gone) reads still run and writes fail. Each call
// reads what it needs of the library at once: the library may go before the call's task ends.
class BackupLibrary {
public:
    explicit BackupLibrary(BackupManager *manager);

    struct Listing {
        std::vector<BackupEntry> entries;
        std::optional<quint64> freeBytes; // the room left on the backup drive
        // The last reading recorded beside each timestamped copy that has one, by path.
        std::map<std::string, backup::VerifyRecord> readings;
    };
    // Every backup's name (listBackupNames): one level of each kind's folder, whatever the
    // number of files, and the room left on the drive.
    QCoro::Task<Listing> listNames(std::string backupFolder) const;
    // The size of one listed backup; what had to be walked is gathered in `records`.
    QCoro::Task<BackupSize> measure(std::string path, std::shared_ptr<backup::RecordBatch> records) const;
    // Writes the gathered records into their backup folder's catalog, waiting at most a short
    // while for another Kestrane there (the next listing walks them again). Never throws.
    QCoro::Task<> saveRecords(std::shared_ptr<backup::RecordBatch> records) const;

    using Stop = std::shared_ptr<std::atomic<bool>>;
    // Checks one backup against its checksums. A timestamped copy's reading that found it
    // intact or damaged is recorded beside it (what later copies need before sharing its files).
    QCoro::Task<manifest::BackupCheck> check(std::string path, Stop stop, backup::ProgressSink progress) const;
    struct RestoreCheck {
        manifest::BackupCheck check; // of the backup to restore
        std::string suggestion; // the first of the others that verifies; empty when none did
        std::vector<std::pair<std::string, manifest::BackupCheck>> seen; // the others checked
    };
    // Before a restore: checks `path`; when it is damaged, the others in their order until one
    // verifies. One that has gone meanwhile is passed over.
    QCoro::Task<RestoreCheck> checkBeforeRestore(
        std::string path, std::vector<std::string> others, Stop stop, backup::ProgressSink progress) const;
    // Records the checksums of `path` from its content as it is now, under the lock of the
    // backup folder that holds it, and checks it against them.
    QCoro::Task<manifest::BackupCheck> recordChecksums(std::string path, Stop stop) const;

private:
    QPointer<BackupManager> m_manager;
};

} // namespace kestrane
