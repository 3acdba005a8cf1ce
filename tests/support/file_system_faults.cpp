/*
 * Makes writes fail for real, through a limit on file size or a tiny file system that can be
 * filled or made read-only. Each object undoes its change in its destructor. For SmallTmpfs,
 * mount() must succeed before fill() or makeReadOnly() is used. On platforms without the needed
 * calls the methods do nothing or report that they are unavailable.
 */
#include "file_system_faults.h"

#include <QDir>

#include <cerrno>
#include <cstring>

#if defined(__unix__)
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/mount.h>
#endif

namespace kestrane::test {

#if defined(__unix__)
FileSizeLimit::FileSizeLimit(long long bytes)
{
    rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    m_previousSoft = static_cast<long long>(limit.rlim_cur);
    // Without this the kernel ends the process (SIGXFSZ) instead of failing the write.
    m_previousHandler = reinterpret_cast<void *>(std::signal(SIGXFSZ, SIG_IGN));
    // Only the soft limit is lowered: an unprivileged process may raise it again up to the hard
    // limit, which the destructor relies on. A value above the hard limit is refused and leaves
    // the object inactive.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    if (m_active) {
        rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(m_previousSoft);
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Comes after the limit is lifted, so no write can meet the low limit with the signal no
    // longer ignored.
    std::signal(SIGXFSZ, reinterpret_cast<void (*)(int)>(m_previousHandler));
}
#else
FileSizeLimit::FileSizeLimit(long long)
{
}
FileSizeLimit::~FileSizeLimit()
{
}
#endif

SmallTmpfs::SmallTmpfs(QString folder, int kilobytes)
    : m_folder(std::move(folder))
    , m_kilobytes(kilobytes)
{
}

SmallTmpfs::~SmallTmpfs()
{
#if defined(__linux__)
    if (m_mounted)
        ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
#endif
}

std::optional<QString> SmallTmpfs::mount()
{
#if defined(__linux__)
    if (geteuid() != 0)
        return QStringLiteral("only root can mount a small tmpfs to fill");
    // The mount point must exist. The default of 64 kilobytes then gives the option "size=64k".
    QDir().mkpath(m_folder);
    const QByteArray options = "size=" + QByteArray::number(m_kilobytes) + "k";
    if (::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", 0, options.constData()) != 0)
        return QStringLiteral("mounting a tmpfs was refused: ") + QString::fromLocal8Bit(std::strerror(errno));
    m_mounted = true;
    return std::nullopt;
#else
    return QStringLiteral("tmpfs exists on Linux only");
#endif
}

bool SmallTmpfs::makeReadOnly()
{
#if defined(__linux__)
    // The kernel refuses this remount while a file there is open for writing, so close such files
    // first.
    return m_mounted
        && ::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
#else
    return false;
#endif
}

// Does not check m_mounted: without a mount it would fill whatever file system holds the folder.
// The filler file is left in place, since removing it would free the space again.
bool SmallTmpfs::fill()
{
#if defined(__unix__)
    const QByteArray path = QFile::encodeName(m_folder + QStringLiteral("/filler"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0)
        return false;
    const char block[512] = {};
    bool full = false;
    // Whole pages first, then single bytes into the last partial page.
    for (std::size_t size : { sizeof block, std::size_t(1) }) {
        while (true) {
            const ssize_t written = ::write(fd, block, size);
            // An interrupted call wrote nothing, so it is simply repeated.
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0) {
                // Only ENOSPC counts as full; another error ends the pass without proving it. With
                // 64 kilobytes, 128 blocks of 512 bytes fit and the next write fails.
                full = full || errno == ENOSPC;
                break;
            }
        }
    }
    ::close(fd);
    return full;
#else
    return false;
#endif
}

} // namespace kestrane::test
