// Refreshes the mirror once; a test ends it at a named step with KESTRANE_KILL_AT (see
// kill_point.h). Modes: "history" keeps the replaced mirror in the history by name, "plain"
// keeps none, "worse" keeps none but cannot copy "unreadable.dat" (the new mirror lacks it).
// Usage: mirror_kill_helper <save folder> <backup folder> <mode>

#include "base/debug_log.h"
#include "base/mirror.h"
#include "base/path_rules.h"
#include "kill_point.h"

#include <string>
#include <system_error>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const std::string source = argv[1];
    const std::string mode = argv[3];
    kestrane::setLogSink([](const std::string &) {});
    kestrane::test::FailingFileSystem &files = kestrane::test::killpoint::files();
    if (mode == "worse")
        files.at(kestrane::backup::FileSystem::Operation::Copy, kestrane::test::FailingFileSystem::everyCall,
            [](const std::filesystem::path &from, const std::filesystem::path &) {
                if (from.filename() == "unreadable.dat")
                    throw std::system_error(std::make_error_code(std::errc::permission_denied), "unreadable");
            });
    kestrane::backup::CopyOptions options;
    options.files = &files;
    if (mode == "history") {
        options.linkUnchanged = true;
        options.historyName = "20250101_100000_savefile";
    }
    kestrane::backup::syncCurrentSave(source, kestrane::paths::join(argv[2], "current-save"), options);
    return 0;
}
