// Takes two launch-style copies under one name and refreshes the mirror after each; a test
// ends it at a named step with KESTRANE_KILL_AT (see kill_point.h).
// Usage: backup_kill_helper <save folder> <backup folder>

#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/path_rules.h"
#include "kill_point.h"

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
    kestrane::backup::CopyOptions options;
    options.files = &kestrane::test::killpoint::files();
    // The mirror written file by file too, so that the file steps reach into its refreshes.
    options.linkVerified = false;
    // The same name twice, so that a kill while a second copy meets the first is replayed too.
    for (int i = 0; i < 2; ++i) {
        kestrane::backup::takeTimestampedCopy(source, manual, "20250314_090000", options);
        kestrane::backup::syncCurrentSave(source, mirror, options);
    }
    return 0;
}
