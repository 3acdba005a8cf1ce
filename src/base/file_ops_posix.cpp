/*
 * Carries out file operations through POSIX system calls, with std::filesystem where that is
 * enough. Both kinds of copy run through one loop that can feed a hasher on the way; flushing is a
 * separate step for the caller, to be done before the copy is renamed to its final name. Failures
 * keep their errno value, thrown or handed back in an error_code, and classifyError later sorts
 * that value into skip, leave out or stop. Reading an entry and listing a folder share one
 * translation of stat results, so their sizes and times can be compared with each other.
 */
#include "base/file_ops.h"

#include "base/backup_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::fileops {

fs::path fromUtf8(std::string_view text)
{
    return fs::path(std::string(text));
}

std::string toUtf8(const fs::path &path)
{
    return path.string();
}

namespace {

// Reads errno, so it has to follow the failed call directly. The exception is built before
// unwinding closes any Descriptor, so those closes cannot change the code it carries.
[[noreturn]] void throwErrno(const char *what, const fs::path &path)
{
    throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

// Owns one descriptor and closes it on every way out, exceptions included. A negative number is
// accepted and means that the open failed; copying is barred because two owners would close the
// same number twice.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    Descriptor(const Descriptor &) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // close() reports late write errors (NFS, quotas), so a copy checks it.
    int release()
    {
        const int fd = m_fd;
        // Cleared before the close, whatever its result: a second close by the destructor could
        // hit a descriptor that another thread has been given under the same number.
        m_fd = -1;
        return ::close(fd);
    }

private:
    int m_fd;
};

} // namespace

namespace {

// A null hasher makes it a plain copy. When it throws midway, `to` stays behind truncated or
// partly written, so the caller must not take its presence for a finished copy.
void copyWith(const fs::path &from, const fs::path &to, manifest::Hasher *hasher)
{
    // Our own loop rather than std::filesystem::copy_file: every write and the final close
    // are checked, so a full disk can never leave a short file reported as copied.
    Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throwErrno("open", from);
    // Asked of the open descriptor, so mode and times belong to the very file being read even if
    // the path is replaced meanwhile.
    struct stat info { };
    if (::fstat(in.get(), &info) != 0)
        throwErrno("stat", from);
    // The mode counts only when the file is created, and the umask still narrows it; a file
    // already there is emptied and keeps its own mode.
    Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 0777));
    if (out.get() < 0)
        throwErrno("create", to);
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwErrno("read", from);
        }
        if (got == 0)
            break;
        // The hash covers the bytes read from the source, before they are written; it does not
        // prove what reached the drive.
        if (hasher)
            hasher->update(buffer, static_cast<size_t>(got));
        // write() may take less than it was offered: of 65536 bytes it may accept 40960, and the
        // next round offers the remaining 24576 from offset 40960.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buffer + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                throwErrno("write", to);
            }
            done += put;
        }
    }
    // Set after the last write, which would otherwise move the modification time to the present.
    struct timespec times[2] = { info.st_atim, info.st_mtim };
    ::futimens(out.get(), times);
    if (out.release() != 0)
        throwErrno("close", to);
}

} // namespace

void copyFile(const fs::path &from, const fs::path &to)
{
    copyWith(from, to, nullptr);
}

void copyFileHashing(const fs::path &from, const fs::path &to, manifest::Hasher &hasher)
{
    copyWith(from, to, &hasher);
}

void rename(const fs::path &from, const fs::path &to)
{
    // The system call would let a folder replace an empty folder, so any folder at the target is
    // refused beforehand.
    if (fs::is_directory(to))
        throw std::system_error(std::make_error_code(std::errc::file_exists), "rename " + to.string());
    fs::rename(from, to);
}

std::optional<fs::path> linkTarget(const fs::path &path)
{
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error)))
        return std::nullopt;
    fs::path target = fs::read_symlink(path, error);
    if (error)
        return std::nullopt;
    return target;
}

void forgetCachedContent(const fs::path &path)
{
    // Written pages are dropped only once they are on the drive: a flushed copy's are.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (file.get() >= 0)
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED);
}

void removeTree(const fs::path &path)
{
    // A link inside the tree is removed itself, not what it leads to. Read-only files need no
    // extra step, since POSIX asks for write permission on the folder holding them.
    fs::remove_all(path);
}

EntryKind kindOf(const fs::path &path)
{
    std::error_code error;
    switch (fs::status(path, error).type()) {
    case fs::file_type::directory:
        return EntryKind::Folder;
    case fs::file_type::regular:
        return EntryKind::File;
    default:
        return EntryKind::Other;
    }
}

void setWriteTime(const fs::path &path, fs::file_time_type time)
{
    std::error_code error;
    fs::last_write_time(path, time, error);
    if (error)
        throw std::system_error(error, "set time of " + path.string());
}

namespace {

// Folders report size and time as 0. A file's time is one count of nanoseconds: 2 s and 5 ns give
// 2000000005.
EntryInfo infoOf(const struct stat &info)
{
    if (S_ISDIR(info.st_mode))
        return { EntryKind::Folder, 0 };
    if (S_ISREG(info.st_mode))
        return { EntryKind::File, static_cast<std::uint64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec };
    return {};
}

} // namespace

EntryInfo statEntry(const fs::path &path, std::error_code &error)
{
    error.clear();
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0) {
        // Kept because the lstat below may overwrite errno.
        const int code = errno;
        struct stat own { };
        // A link whose target is missing is not an entry that went away: it is passed over.
        if ((code == ENOENT || code == ENOTDIR) && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
            return {};
        error = std::error_code(code, std::generic_category());
        return {};
    }
    return infoOf(info);
}

std::vector<FolderEntry> listFolder(const fs::path &folder, std::error_code &error)
{
    error.clear();
    std::vector<FolderEntry> entries;
    DIR *listing = ::opendir(folder.c_str());
    if (!listing) {
        error = std::error_code(errno, std::generic_category());
        return entries;
    }
    // This descriptor belongs to the listing: closedir closes it, so it must not be closed
    // separately.
    const int at = ::dirfd(listing);
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent *entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0)
                error = std::error_code(errno, std::generic_category());
            break;
        }
        const char *name = entry->d_name;
        // Skips exactly "." and ".."; names such as ".a" or "..a" are kept.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        // Added before it is examined, so an entry that cannot be read still appears, with its
        // error.
        FolderEntry &read = entries.emplace_back();
        read.name = name;
        struct stat info { };
        if (::fstatat(at, name, &info, 0) == 0) {
            read.info = infoOf(info);
            continue;
        }
        const int code = errno;
        struct stat own { };
        // A link whose target is missing is not an entry that went away: it is passed over.
        if ((code == ENOENT || code == ENOTDIR) && ::fstatat(at, name, &own, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(own.st_mode))
            continue;
        read.error = std::error_code(code, std::generic_category());
    }
    ::closedir(listing);
    return entries;
}

void hardLink(const fs::path &existing, const fs::path &link)
{
    if (::link(existing.c_str(), link.c_str()) != 0)
        throwErrno("link", link);
}

ErrorKind classifyError(const std::error_code &error)
{
    // Both categories hold errno values here; a number from another category could match one by
    // chance and mean something else.
    if (error.category() != std::generic_category() && error.category() != std::system_category())
        return ErrorKind::Other;
    switch (error.value()) {
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
        return ErrorKind::InUse;
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::Gone;
    case ENOSPC:
    case EDQUOT:
    // A file too large for the target counts as lack of space too, and so stops the whole copy.
    case EFBIG:
        return ErrorKind::OutOfSpace;
    case EIO:
    case EROFS:
    case ENXIO:
    case ENODEV:
    case ESTALE:
    case ENOTCONN:
        return ErrorKind::Device;
    default:
        return ErrorKind::Other;
    }
}

bool canFlushVolume()
{
    return true;
}

void flushVolume(const fs::path &path)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno("open", path);
    if (::syncfs(fd.get()) != 0)
        throwErrno("flush", path);
}

void flushFile(const fs::path &path)
{
    // Opening to read is enough: fsync writes out the file's data whichever descriptor wrote it.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno("open", path);
    if (::fsync(fd.get()) != 0)
        throwErrno("flush", path);
}

void flushFolder(const fs::path &path)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        throwErrno("open", path);
    // EINVAL means that the file system cannot sync a folder, which is not counted as a failure.
    if (::fsync(fd.get()) != 0 && errno != EINVAL)
        throwErrno("flush", path);
}

std::optional<ExclusiveLock> ExclusiveLock::tryAcquire(const fs::path &path)
{
    // Any account that backs up into the folder must be able to take the lock in its turn: a
    // lock is held by flock, never by the file's owner or content, so a lock file of another
    // account is opened to read, and a new one is made readable for all whatever the umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL shows that this call created the file, so only a new file has its mode changed. A
    // umask of 077 would have cut 0644 down to 0600.
    if (fd >= 0)
        (void)::fchmod(fd, 0644);
    else if (errno == EEXIST)
        fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("open", path);
    // flock: one lock per open file, so two handles of one process exclude each other too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK)
            return std::nullopt;
        throw std::system_error(code, std::generic_category(), "lock " + path.string());
    }
    return ExclusiveLock(fd);
}

ExclusiveLock::ExclusiveLock(ExclusiveLock &&other) noexcept
    : m_handle(other.m_handle)
{
    // Returning the lock in an optional moves it out of a temporary; without this, the temporary's
    // destructor would close the descriptor and drop the lock.
    other.m_handle = -1;
}

ExclusiveLock::~ExclusiveLock()
{
    // Closing the descriptor releases the flock; the lock file itself stays in place for the next
    // taker.
    if (m_handle >= 0)
        ::close(static_cast<int>(m_handle));
}

std::optional<FolderId> folderId(const fs::path &path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FolderId { static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino) };
}

} // namespace kestrane::fileops
