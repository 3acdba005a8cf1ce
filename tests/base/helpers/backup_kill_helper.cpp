// Takes backups of a save folder without end, until the test kills it at a random moment.
// Usage: backup_kill_helper <save folder> <backup folder>

#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/path_rules.h"
#include "base/timestamp.h"

#include <string>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    const std::string source = argv[1];
    const std::string backupFolder = argv[2];
    kestrane::setLogSink([](const std::string &) {});
    const std::string manual = kestrane::paths::join(backupFolder, "manual-save");
    const std::string mirror = kestrane::paths::join(backupFolder, "current-save");
    kestrane::backup::createFolderWithParents(manual);
    for (int i = 0;; ++i) {
        // Every name is used twice, so that merges into a finished folder get killed too.
        kestrane::LocalDateTime time { 2025, 3, 14, 9, (i / 2) / 60 % 60, (i / 2) % 60 };
        kestrane::backup::takeTimestampedCopy(source, manual, kestrane::formatTimestamp(time));
        kestrane::backup::syncCurrentSave(source, mirror);
    }
}
