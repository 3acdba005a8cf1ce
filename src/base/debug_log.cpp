/*
 * Sends each log line to the one process-wide sink, or to stderr while none is set, with a single
 * mutex guarding both the setting and the calling.
 */
#include "base/debug_log.h"

#include <cstdio>
#include <mutex>

namespace kestrane {
namespace {
std::mutex &sinkMutex()
{
    static std::mutex m;
    return m;
}
LogSink &currentSink()
{
    static LogSink sink;
    return sink;
}
} // namespace

void setLogSink(LogSink sink)
{
    std::lock_guard lock(sinkMutex());
    currentSink() = std::move(sink);
}

void logLine(const std::string &line)
{
    std::lock_guard lock(sinkMutex());
    if (currentSink())
        currentSink()(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

} // namespace kestrane
