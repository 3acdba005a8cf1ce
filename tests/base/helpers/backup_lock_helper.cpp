// Another Kestrane working in the same backup folder, for the tests that two programs do not
// spoil each other's work.
// Usage: backup_lock_helper hold <backup folder>          holds the lock until killed
//        backup_lock_helper try <backup folder>           takes the lock at once: 0, or 3 when busy
//        backup_lock_helper copy <save> <backup folder> <n>  n copies and refreshes, each locked

#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/path_rules.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

int main(int argc, char **argv)
{
    using namespace kestrane;
    setLogSink([](const std::string &) {});
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "hold" && argc == 3) {
            const backup::LockedBackupFolder lock = backup::lockBackupFolder(backup::BackupFolder(argv[2]));
            for (;;)
                std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        if (mode == "try" && argc == 3) {
            try {
                const backup::LockedBackupFolder lock
                    = backup::lockBackupFolder(backup::BackupFolder(argv[2]), std::chrono::milliseconds(0));
                return 0;
            } catch (const backup::BackupFailure &e) {
                if (e.reason() == backup::BackupFailure::Reason::FolderBusy)
                    return 3;
                throw;
            }
        }
        if (mode == "copy" && argc == 5) {
            const std::string save = argv[2], backups = argv[3];
            const int count = std::stoi(argv[4]);
            for (int i = 0; i < count; ++i) {
                const backup::LockedBackupFolder lock
                    = backup::lockBackupFolder(backup::BackupFolder(backups), std::chrono::seconds(240));
                const std::string stamp = "20250101_0001" + std::string(i < 10 ? "0" : "") + std::to_string(i);
                backup::takeTimestampedCopy(save, paths::join(backups, "manual-save"), stamp);
                backup::syncCurrentSave(save, paths::join(backups, "current-save"));
            }
            return 0;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
