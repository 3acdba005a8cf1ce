#pragma once

// The file-system operations the backup rooms perform, behind one interface, so that a test can
// make any one of them fail at a chosen call (tests/support/failing_file_system.h). Every
// operation throws std::system_error (or std::filesystem::filesystem_error) as fileops does;
// the native one is fileops itself.

#include "base/backup_manifest.h"
#include "base/file_ops.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kestrane::backup {

class FileSystem {
public:
    enum class Operation { Copy, Link, Rename, RemoveTree, CreateFolder, FlushFile, FlushVolume, FreeSpace };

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
    // Where `path` reaches an entry stored under another name (a drive that ignores case finds
    // "Car.dat" for "car.dat"): that name, or "" when it cannot be told. None when nothing is
    // there, or the entry carries this very name. Never throws.
    virtual std::optional<std::string> otherSpelling(const std::filesystem::path &path) const;
};

// The file system as the OS has it.
const FileSystem &nativeFileSystem();

} // namespace kestrane::backup
