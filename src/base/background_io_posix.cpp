/*
 * Puts the calling thread into the kernel's idle disk class while a BackgroundIo lives and
 * restores the earlier priority afterwards, using raw system calls. The thread id is read anew for
 * each call, so the object must be destroyed on the thread that made it. Where the system calls
 * are not defined, the fallback functions report failure and the object changes nothing.
 */
#include "base/background_io.h"

#include "base/debug_log.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrane::os {
namespace {

#if defined(SYS_ioprio_set) && defined(SYS_ioprio_get) && defined(SYS_gettid)
constexpr bool haveIoPriority = true;
// From linux/ioprio.h, which glibc does not wrap.
constexpr int whoProcess = 1; // IOPRIO_WHO_PROCESS: with a thread id, that thread alone
constexpr int classShift = 13;
constexpr int classIdle = 3;

long threadId()
{
    return syscall(SYS_gettid);
}
int getPriority()
{
    return static_cast<int>(syscall(SYS_ioprio_get, whoProcess, threadId()));
}
bool setPriority(int priority)
{
    return syscall(SYS_ioprio_set, whoProcess, threadId(), priority) == 0;
}
#else
constexpr bool haveIoPriority = false;
constexpr int classShift = 13;
constexpr int classIdle = 3;
int getPriority()
{
    return -1;
}
bool setPriority(int)
{
    return false;
}
#endif

} // namespace

BackgroundIo::BackgroundIo()
{
    if (!haveIoPriority)
        return;
    m_previous = getPriority();
    // Without a known earlier priority nothing could be given back, so the thread stays as it is
    // and m_active stays false.
    if (m_previous < 0)
        return;
    m_active = setPriority(classIdle << classShift);
    if (!m_active)
        logLine(std::string("Could not lower the disk priority of a reading: ") + std::strerror(errno));
}

BackgroundIo::~BackgroundIo()
{
    if (m_active)
        setPriority(m_previous);
}

bool BackgroundIo::threadIsIdle()
{
    const int priority = getPriority();
    // The class sits above the low 13 bits: 3 << 13 is 24576, and shifting that back gives 3. A
    // failed read is negative and is ruled out first.
    return priority >= 0 && (priority >> classShift) == classIdle;
}

} // namespace kestrane::os
