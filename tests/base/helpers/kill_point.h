#pragma once

// Ends a helper process abruptly at a named step, so that a test can replay a kill exactly
// instead of guessing a moment: KESTRANE_KILL_AT="file:N" ends it right after its N-th file
// copy, "link:L" right after its L-th hard link, "rename:K" right after its K-th rename took
// effect. The helper does its work through
// the file system returned here, which counts the steps and ends the process (std::_Exit, no
// clean-up, as a kill) on every OS. Include it in one source file per helper.

#include "support/failing_file_system.h"

#include <cstdlib>
#include <string>

namespace kestrane::test::killpoint {

// The exit status of a helper that was ended at its step.
inline constexpr int killedStatus = 9;

// Mutable, so that a helper can add faults of its own (a file the game denies) to the plan.
inline FailingFileSystem &files()
{
    static FailingFileSystem planned;
    static const bool once = [] {
        const char *value = std::getenv("KESTRANE_KILL_AT");
        const std::string plan = value ? value : "";
        const std::size_t colon = plan.find(':');
        const std::string kind = plan.substr(0, colon);
        const int step = colon == std::string::npos ? 0 : std::atoi(plan.c_str() + colon + 1);
        using Operation = backup::FileSystem::Operation;
        if (step > 0 && (kind == "file" || kind == "link" || kind == "rename"))
            planned.at(kind == "file" ? Operation::Copy
                    : kind == "link"  ? Operation::Link
                                      : Operation::Rename,
                step, FailingFileSystem::Exit { killedStatus });
        return true;
    }();
    (void)once;
    return planned;
}

} // namespace kestrane::test::killpoint
