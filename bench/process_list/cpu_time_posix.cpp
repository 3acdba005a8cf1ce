/*
 * Adds the user and system time that getrusage reports for the whole process, in fractional
 * seconds.
 */
#include "cpu_time.h"

#include <sys/resource.h>

namespace kestrane::bench {

double processCpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace kestrane::bench
