#pragma once

namespace kestrane::bench {

// CPU time this process has used so far, user and system, in seconds.
double processCpuSeconds();

} // namespace kestrane::bench
