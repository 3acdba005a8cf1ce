// Prints what one process-list query of the game watch costs on this machine, and what
// running the system's listing tool (`ps`, or `tasklist` on Windows) for the same names
// would cost instead. The watch queries every 5 seconds for as long as the game runs, and
// while no game runs it looks for one started elsewhere at the same rate: that idle cost is
// printed as CPU per hour.
#include "base/game_platform.h"
#include "base/text_rules.h"
#include "cpu_time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr const char *listingTool = "tasklist /fo csv /nh";
FILE *openPipe(const char *command)
{
    return ::_popen(command, "r");
}
void closePipe(FILE *pipe)
{
    ::_pclose(pipe);
}
#else
constexpr const char *listingTool = "ps -e -o comm=,args=";
FILE *openPipe(const char *command)
{
    return ::popen(command, "r");
}
void closePipe(FILE *pipe)
{
    ::pclose(pipe);
}
#endif

struct Figures {
    double medianUs;
    double minUs;
    double maxUs;
};

Figures measure(int runs, const std::function<void()> &work)
{
    work(); // warm caches and the dynamic loader
    std::vector<double> micros;
    for (int i = 0; i < runs; ++i) {
        const auto begin = Clock::now();
        work();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::sort(micros.begin(), micros.end());
    return { micros[micros.size() / 2], micros.front(), micros.back() };
}

std::string runListingTool()
{
    FILE *pipe = openPipe(listingTool);
    if (!pipe)
        throw std::runtime_error(std::string("cannot run ") + listingTool);
    std::string output;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, got);
    closePipe(pipe);
    return output;
}

void print(const char *what, int runs, const Figures &f)
{
    std::printf(
        "%-44s %5d runs  median %9.1f us  min %9.1f us  max %9.1f us\n", what, runs, f.medianUs, f.minUs, f.maxUs);
}

} // namespace

int main()
{
    auto platform = kestrane::nativeGamePlatform();
    const std::string sample = platform->processList();
    const auto lines = std::count(sample.begin(), sample.end(), '\n');
    std::printf("process list: %ld names, %zu bytes\n", long(lines), sample.size());

    volatile std::size_t sink = 0;
    const Figures query = measure(500, [&] { sink = sink + platform->processList().size(); });
    print("processList()", 500, query);

    const Figures match
        = measure(500, [&] { sink = sink + kestrane::text::toLowerAscii(sample).find("forzahorizon6.exe"); });
    print("lower-case and substring test of the list", 500, match);

    const Figures tool = measure(50, [&] { sink = sink + runListingTool().size(); });
    print(listingTool, 50, tool);

    std::printf("one query costs %.1f%% of running the tool; at one query every 5 s that is %.4f%% of one core\n",
        100.0 * query.medianUs / tool.medianUs, 100.0 * query.medianUs / 5e6);

    // While no game runs, the same query and name test run every 5 seconds: 720 an hour.
    // CPU time (user and system) rather than wall time, since the cost is a core's share.
    const int idleRuns = 500;
    const double cpuBefore = kestrane::bench::processCpuSeconds();
    for (int i = 0; i < idleRuns; ++i)
        sink = sink + kestrane::text::toLowerAscii(platform->processList()).find("forzahorizon6.exe");
    const double perQuery = (kestrane::bench::processCpuSeconds() - cpuBefore) / idleRuns;
    const double perHour = perQuery * 720;
    std::printf("idle watch: %.1f us CPU per query, %.2f s CPU per hour (%.4f%% of one core; the limit is 0.1%%)\n",
        perQuery * 1e6, perHour, 100.0 * perHour / 3600);
    return 0;
}
