/*
 * Implements the backup's file-system interface, mostly by handing calls to fileops, with folder
 * creation, small writes, removal and name lookup done here through the standard library. The
 * class keeps no state, so one shared native instance can serve its callers. publishFile goes
 * through the interface it is given rather than calling fileops for its steps, so a substitute
 * file system sees the write, flush, rename and cleanup in turn.
 */
#include "base/file_system.h"

#include "base/backup_layout.h"

#include <algorithm>
#include <cctype>
#include <fstream>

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
    // An existing folder makes create_directory return false, normally with no error set. If an
    // error is reported, a second look still accepts a folder that is there; its separate code
    // keeps the first error for the exception.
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
    return fs::space(path, error);
}

void FileSystem::writeFile(const fs::path &path, std::string_view content) const
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Buffered bytes may reach the disk only at close, and the destructor would swallow that
    // failure. A failed open or write also leaves the stream failed, so one test afterwards covers
    // all three.
    out.close();
    if (!out)
        throw std::system_error(std::make_error_code(std::errc::io_error), "write " + fileops::toUtf8(path));
}

void FileSystem::removeFile(const fs::path &path) const
{
    std::error_code error;
    if (!fs::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("Cannot remove", path, error);
}

void FileSystem::flushFolder(const fs::path &path) const
{
    fileops::flushFolder(path);
}

void FileSystem::setWriteTime(const fs::path &path, fs::file_time_type time) const
{
    fileops::setWriteTime(path, time);
}

namespace {

// Climbs to the nearest existing ancestor, since a target may not be created yet: with only /b
// present, /b/new/x is answered by /b. The path is made absolute first so that a bare name has
// parents to climb, and the loop ends at the root, which is its own parent.
std::optional<std::uint64_t> deviceOf(const fs::path &path)
{
    std::error_code error;
    fs::path existing = fs::absolute(path, error);
    while (!fs::exists(existing, error) && existing.has_parent_path() && existing.parent_path() != existing)
        existing = existing.parent_path();
    const auto id = fileops::folderId(existing);
    return id ? std::optional<std::uint64_t>(id->device) : std::nullopt;
}

bool sameIgnoringAsciiCase(const std::string &a, const std::string &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

bool FileSystem::sameVolume(const fs::path &a, const fs::path &b) const
{
    return deviceOf(a) == deviceOf(b);
}

std::optional<std::string> FileSystem::otherSpelling(const fs::path &path) const
{
    std::error_code error;
    // Looks at the entry itself without following it, so a link whose target is gone still counts
    // as present.
    if (!fs::exists(fs::symlink_status(path, error)))
        return std::nullopt;
    // Only a listing says under which name the folder keeps it; this runs only where the
    // entry is there before it was written, which a copy into a new folder never meets else.
    const std::string name = fileops::toUtf8(path.filename());
    std::string other, similar;
    for (fs::directory_iterator it(path.parent_path(), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const std::string entry = fileops::toUtf8(it->path().filename());
        // An exact match ends the search even after another candidate was found, because "Car.dat"
        // and "car.dat" can be separate entries where case matters.
        if (entry == name)
            return std::nullopt;
        std::error_code same;
        if (other.empty() && fs::equivalent(it->path(), path, same))
            other = entry;
        // Fallback for when equivalence cannot be established, as with a dangling link.
        if (similar.empty() && sameIgnoringAsciiCase(entry, name))
            similar = entry;
    }
    return other.empty() ? similar : other;
}

const FileSystem &nativeFileSystem()
{
    static const FileSystem native;
    return native;
}

void publishFile(const FileSystem &files, const fs::path &path, std::string_view content)
{
    const fs::path work = fileops::fromUtf8(fileops::toUtf8(path) + std::string(incompleteSuffix));
    try {
        files.writeFile(work, content);
        // The content must be durable before the rename, or a power cut could leave the final name
        // on an incomplete file.
        files.flushFile(work);
        files.rename(work, path);
    } catch (...) {
        try {
            files.removeFile(work);
        } catch (...) {
            // The first failure is the one to tell; the repair removes the work file later.
        }
        throw;
    }
    // Runs after the rename, so a failure here is thrown with the new file already in place. A
    // bare file name has an empty parent, hence ".".
    files.flushFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

} // namespace kestrane::backup
