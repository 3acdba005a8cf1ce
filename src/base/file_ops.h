#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrane::manifest {
class Hasher;
}

// File operations whose behaviour differs between Windows and POSIX; one source file per OS.
namespace kestrane::fileops {

// Paths cross this layer as UTF-8 text; these convert without the Windows ANSI code page.
std::filesystem::path fromUtf8(std::string_view text);
std::string toUtf8(const std::filesystem::path &path);

// Writes the content of `from` to `to`, replacing a file that is already there.
// Throws std::system_error on any failure (a file locked by the game among them).
void copyFile(const std::filesystem::path &from, const std::filesystem::path &to);
// copyFile that also feeds the file's content into `hasher`: on POSIX the bytes the copy
// reads anyway; on Windows, where CopyFileW reads in the kernel, the copy once written.
void copyFileHashing(const std::filesystem::path &from, const std::filesystem::path &to, manifest::Hasher &hasher);

// Renames a file or folder on the same volume in one step. A file at `to` is replaced;
// a folder at `to` makes it fail. Throws std::system_error.
void rename(const std::filesystem::path &from, const std::filesystem::path &to);

// Gives the file at `existing` a second name `link` (a hard link); throws std::system_error
// where the file system has none (FAT32, exFAT, many network shares) or a limit is reached.
void hardLink(const std::filesystem::path &existing, const std::filesystem::path &link);

// Sets the last write time of a file or a folder (which not every standard library can on
// Windows); throws std::system_error.
void setWriteTime(const std::filesystem::path &path, std::filesystem::file_time_type time);

// Lets the OS forget what it holds of the file in memory, so that the next read of it comes
// from the drive: a reading that checks a copy soon after it was written must not be answered
// by the cache of that write. Best effort; where the OS offers no such advice it does nothing.
void forgetCachedContent(const std::filesystem::path &path);

// Removes a folder tree, read-only files included. Throws std::filesystem::filesystem_error
// and leaves in place what it could not remove.
void removeTree(const std::filesystem::path &path);

// Where a symbolic link or a junction at `path` leads (one step, as written in the link, so
// possibly relative to the link's folder); none when the path is no link. The target need
// not exist.
std::optional<std::filesystem::path> linkTarget(const std::filesystem::path &path);

// What is at a path, following links: a working link counts as what it leads to, a broken
// one (or a device, pipe, ...) as Other.
enum class EntryKind { Folder, File, Other };
EntryKind kindOf(const std::filesystem::path &path);

// What is at a path, following links, or why that cannot be read. A broken link is Other
// without an error; an entry that has disappeared gives an error that classifies as Gone.
struct EntryInfo {
    EntryKind kind = EntryKind::Other;
    std::uint64_t size = 0;
    // Last write time in the file system's own ticks, at its full precision; only ever
    // compared with another reading of the same kind.
    std::int64_t modified = 0;
};
EntryInfo statEntry(const std::filesystem::path &path, std::error_code &error);

// One entry of a folder: its name (UTF-8) and what statEntry tells of it, or why that failed.
struct FolderEntry {
    std::string name;
    EntryInfo info;
    std::error_code error;
};
// The entries of `folder`, each read as statEntry reads it. On POSIX relative to the open
// folder, which spares the walk of the whole path per entry. `error` tells that the folder
// could not be listed, or not to its end (the entries read until then are returned).
std::vector<FolderEntry> listFolder(const std::filesystem::path &folder, std::error_code &error);

// How a failure of one file operation bears on a whole copy. Each OS maps its codes here,
// in one place, so that every routine sorts the same way.
enum class ErrorKind {
    InUse, // another program holds the file: skip it, keep its previous copy
    Gone, // it was deleted while we worked: leave it out
    OutOfSpace, // no room on the target: stop everything
    Device, // the drive itself failed or went away: stop everything
    Other, // this entry only (permissions, a name too long, ...): go on, report it
};
ErrorKind classifyError(const std::error_code &error);

// Durability. A copy is flushed before it gets its final name. Where the OS can flush a
// whole file system in one call (syncfs), that is far cheaper than one call per file.
bool canFlushVolume();
// Flushes every file system buffer of the volume holding `path`; throws std::system_error.
void flushVolume(const std::filesystem::path &path);
// Flushes one written file to its device; throws std::system_error.
void flushFile(const std::filesystem::path &path);
// Makes a folder's entries durable (POSIX); nothing on Windows, where NTFS journals them.
void flushFolder(const std::filesystem::path &path);

// An exclusive lock on a file, held until destroyed. The OS drops it when the process
// dies, so a lock left by a killed program never blocks the next one.
class ExclusiveLock {
public:
    // Takes the lock, creating the file; none when another process (or handle) holds it.
    static std::optional<ExclusiveLock> tryAcquire(const std::filesystem::path &path);
    ExclusiveLock(ExclusiveLock &&other) noexcept;
    ExclusiveLock &operator=(ExclusiveLock &&other) = delete;
    ExclusiveLock(const ExclusiveLock &) = delete;
    ~ExclusiveLock();

private:
    explicit ExclusiveLock(std::intptr_t handle)
        : m_handle(handle)
    {
    }
    std::intptr_t m_handle;
};

// The identity of a folder (device and index), following links; none when it cannot be read.
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FolderId &) const = default;
};
std::optional<FolderId> folderId(const std::filesystem::path &path);

} // namespace kestrane::fileops
