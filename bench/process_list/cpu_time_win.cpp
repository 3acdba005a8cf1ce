/*
 * Adds the kernel and user time of the current process, in fractional seconds.
 */
#include "cpu_time.h"

#include <windows.h>

namespace kestrane::bench {

double processCpuSeconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // FILETIME counts 100 ns steps.
    const auto seconds = [](const FILETIME &t) {
        // The high half is widened first, because a 32-bit value cannot be shifted by 32.
        return double((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
    };
    return seconds(kernel) + seconds(user);
}

} // namespace kestrane::bench
