#pragma once

// The file-system operations the backup rooms perform, behind one interface, so that a test can
// make any one of them fail at a chosen call (tests/support/failing_file_system.h). Every
// operation throws std::system_error (or std::filesystem::filesystem_error) as fileops does;
// the native one is fileops itself.

#include "base/file_ops.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrane::manifest {
class Hasher;
}

namespace kestrane::backup {

class FileSystem {
public:
    enum class Operation {
        Copy,
        Link,
        Rename,
        RemoveTree,
        CreateFolder,
        FlushFile,
        FlushVolume,
        FreeSpace,
        WriteFile,
        RemoveFile,
        FlushFolder,
        SetWriteTime,
    };

    virtual ~FileSystem() = default;
    // Copies one file, replacing the target; the hashing form also feeds every byte it reads
    // to `hasher`.
    virtual void copyFile(const std::filesystem::path &from, const std::filesystem::path &to) const;
    virtual void copyFileHashing(
        const std::filesystem::path &from, const std::filesystem::path &to, manifest::Hasher &hasher) const;
    virtual void hardLink(const std::filesystem::path &existing, const std::filesystem::path &link) const;
    virtual void rename(const std::filesystem::path &from, const std::filesystem::path &to) const;
    virtual void removeTree(const std::filesystem::path &path) const;
    // One folder whose parent exists; a folder already there is no error.
    virtual void createFolder(const std::filesystem::path &path) const;
    virtual void flushFile(const std::filesystem::path &path) const;
    virtual void flushVolume(const std::filesystem::path &path) const;
    virtual std::filesystem::space_info freeSpace(const std::filesystem::path &path, std::error_code &error) const;
    // Makes `content` the whole of the file at `path`, replacing one that is there. Not flushed.
    virtual void writeFile(const std::filesystem::path &path, std::string_view content) const;
    // Removes one file (or link, or empty folder); one that is not there is no error.
    virtual void removeFile(const std::filesystem::path &path) const;
    // Makes the entries of a folder (a rename into it) durable.
    virtual void flushFolder(const std::filesystem::path &path) const;
    virtual void setWriteTime(const std::filesystem::path &path, std::filesystem::file_time_type time) const;
    // Whether a rename can move an entry from `a` to `b`: both on one volume (each path, or
    // its nearest existing parent). A question, not a step: it never fails.
    virtual bool sameVolume(const std::filesystem::path &a, const std::filesystem::path &b) const;
    // Where `path` reaches an entry stored under another name (a drive that ignores case finds
    // "Car.dat" for "car.dat"): that name, or "" when it cannot be told. None when nothing is
    // there, or the entry carries this very name. Never throws.
    virtual std::optional<std::string> otherSpelling(const std::filesystem::path &path) const;
};

// The file system as the OS has it.
const FileSystem &nativeFileSystem();

// The one way a small file (a list, a record, the catalog) appears in the backup folder:
// written under "<path>.incomplete", flushed, renamed to `path`, and the folder flushed, so
// that a kill or a power cut leaves the old file or the new one, never a part. A failure
// before the rename removes the work file and rethrows; the old file is then as it was.
void publishFile(const FileSystem &files, const std::filesystem::path &path, std::string_view content);

} // namespace kestrane::backup
