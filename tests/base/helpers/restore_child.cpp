// Runs one restore; KESTRANE_KILL_AT ends it at a named step (see kill_point.h).
#include "base/restore.h"
#include "kill_point.h"

#include <cstdio>
#include <exception>

// The exit status tells the outcomes apart: 0 restored, 1 an exception, 2 a wrong argument count,
// 9 (killedStatus) ended at the planned step.
int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: restore_child <backup> <save folder> <backup root> <timestamp>\n");
        return 2;
    }
    try {
        const kestrane::RestoreRequest request { argv[1], argv[2], argv[4] };
        // The request names no file system, so the one that counts steps comes in with the folder,
        // whose lock outlives the restore.
        const kestrane::backup::LockedBackupFolder locked = kestrane::backup::lockBackupFolder(
            kestrane::backup::BackupFolder(argv[3], kestrane::test::killpoint::files()));
        kestrane::restoreBackup(locked, request);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
