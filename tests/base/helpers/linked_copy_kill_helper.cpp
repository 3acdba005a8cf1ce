// Takes one launch copy into a backup folder at a given time, sharing what it may with the
// copies there; a test ends it at a named step with KESTRANE_KILL_AT (see kill_point.h).
// Usage: linked_copy_kill_helper <save folder> <backup folder> <timestamp> <now, seconds>

#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/folder_lock.h"
#include "base/timestamped_copy.h"
#include "kill_point.h"

#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 5)
        return 2;
    using namespace kestrane;
    setLogSink([](const std::string &) {});
    const backup::LockedBackupFolder locked
        = backup::lockBackupFolder(backup::BackupFolder(argv[2], test::killpoint::files()));
    backup::CopyOptions options;
    options.now = std::time_t(std::atoll(argv[4]));
    backup::takeTimestampedCopy(locked, backup::CopyKind::Launch, argv[1], argv[3], options);
    return 0;
}
