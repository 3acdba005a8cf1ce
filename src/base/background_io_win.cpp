#include "base/background_io.h"

#include "base/debug_log.h"

#include <string>
#include <windows.h>

namespace kestrane::os {
namespace {

// Set by the begin and cleared by the end of background mode, which Windows keeps per
// thread and does not report on its own.
thread_local bool inBackground = false;

} // namespace

BackgroundIo::BackgroundIo()
{
    // Lowers the thread's disk and memory priority as well as its CPU priority.
    m_active = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
    if (m_active)
        inBackground = true;
    else
        logLine("Could not lower the disk priority of a reading: error " + std::to_string(GetLastError()));
}

BackgroundIo::~BackgroundIo()
{
    if (!m_active)
        return;
    SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
    inBackground = false;
}

bool BackgroundIo::threadIsIdle()
{
    return inBackground;
}

} // namespace kestrane::os
