#pragma once

// Ends a helper process abruptly at a named step, so that a test can replay a kill exactly
// instead of guessing a moment: KESTRANE_KILL_AT="file:N" ends it once N files have been
// copied, "rename:K" right after its K-th rename took effect (POSIX only: the rename of the
// C library is interposed; on Windows the plan is ignored and the helper runs to its end).
// Include it in one source file per helper.

#include <atomic>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <dlfcn.h>
#endif

namespace kestrane::test::killpoint {

[[noreturn]] inline void die()
{
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), 9);
#else
    std::raise(SIGKILL);
#endif
    std::abort();
}

inline bool reached(const char *kind, std::atomic<long> &count)
{
    static const std::string plan = [] {
        const char *value = std::getenv("KESTRANE_KILL_AT");
        return std::string(value ? value : "");
    }();
    const std::string prefix = std::string(kind) + ":";
    if (plan.rfind(prefix, 0) != 0)
        return false;
    return ++count == std::atol(plan.c_str() + prefix.size());
}

inline std::atomic<long> files { 0 };
inline std::atomic<long> renames { 0 };

// Call after each file a copy wrote.
inline void fileCopied()
{
    if (reached("file", files))
        die();
}

} // namespace kestrane::test::killpoint

#if !defined(_WIN32)
extern "C" int rename(const char *from, const char *to)
{
    using Rename = int (*)(const char *, const char *);
    static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    const int result = real(from, to);
    if (result == 0 && kestrane::test::killpoint::reached("rename", kestrane::test::killpoint::renames))
        kestrane::test::killpoint::die();
    return result;
}
#endif
