/*
 * Most operations pass their arguments straight to the matching fileops function. The object holds
 * no state, so one shared constant instance can serve as the native file system.
 */
#include "base/file_system.h"

namespace fs = std::filesystem;

namespace kestrane::backup {

void FileSystem::copyFile(const fs::path &from, const fs::path &to) const
{
    fileops::copyFile(from, to);
}

void FileSystem::copyFileHashing(const fs::path &from, const fs::path &to, manifest::Hasher &hasher) const
{
    fileops::copyFileHashing(from, to, hasher);
}

void FileSystem::hardLink(const fs::path &existing, const fs::path &link) const
{
    fileops::hardLink(existing, link);
}

void FileSystem::rename(const fs::path &from, const fs::path &to) const
{
    fileops::rename(from, to);
}

void FileSystem::removeTree(const fs::path &path) const
{
    fileops::removeTree(path);
}

void FileSystem::createFolder(const fs::path &path) const
{
    std::error_code error;
    // create_directory returns false without an error when the folder is already there. If an
    // error is set, the path is checked once more, so a folder that exists after all still passes.
    // kindError keeps that check from overwriting the error to be thrown.
    if (!fs::create_directory(path, error) && error) {
        std::error_code kindError;
        if (!fs::is_directory(path, kindError))
            throw fs::filesystem_error("Cannot create folder", path, error);
    }
}

void FileSystem::flushFile(const fs::path &path) const
{
    fileops::flushFile(path);
}

void FileSystem::flushVolume(const fs::path &path) const
{
    fileops::flushVolume(path);
}

fs::space_info FileSystem::freeSpace(const fs::path &path, std::error_code &error) const
{
    // A failure is reported through `error`, not thrown; the sizes then hold the largest possible
    // value, so check `error` before comparing them.
    return fs::space(path, error);
}

const FileSystem &nativeFileSystem()
{
    static const FileSystem native;
    return native;
}

} // namespace kestrane::backup
