#include "base/store_internal.h"

#include "base/backup_layout.h"
#include "base/debug_log.h"
#include "base/file_ops.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::backup {
bool isDigits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isFolder(const fs::path &path)
{
    std::error_code error;
    return fs::is_directory(path, error);
}

std::string absoluteText(const std::string &path)
{
    return fileops::toUtf8(fs::absolute(fileops::fromUtf8(path)));
}

std::string reasonOf(const std::error_code &error)
{
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return std::string(notAllowedReason);
    return error.message();
}

[[noreturn]] void failWhole(fileops::ErrorKind kind, const std::string &path, const std::error_code &error)
{
    if (kind == fileops::ErrorKind::OutOfSpace)
        throw BackupFailure(BackupFailure::Reason::OutOfSpace, "The backup drive is full (" + path + ")");
    throw BackupFailure(BackupFailure::Reason::Device, "A drive failed while copying " + path + ": " + reasonOf(error));
}

bool stopsEverything(fileops::ErrorKind kind)
{
    return kind == fileops::ErrorKind::OutOfSpace || kind == fileops::ErrorKind::Device;
}

// The OS error of a failed file operation; anything else is no fault of one entry and
// rises unchanged, ending the copy.
std::error_code codeOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const BackupFailure &) {
        throw;
    } catch (const std::system_error &e) {
        return e.code();
    }
}

// The part of a walked path below the walk's root (whose text is `rootLength` long).
std::string relativeAfter(const std::string &path, std::size_t rootLength)
{
    std::size_t start = rootLength;
    while (start < path.size() && (path[start] == '/' || path[start] == '\\'))
        ++start;
    return path.substr(start);
}

// Removes a leftover of an interrupted copy; what cannot be removed is logged and left.
bool removeLeftover(const fs::path &path, const FileSystem &files)
{
    if (!fs::exists(fs::symlink_status(path)))
        return true;
    try {
        files.removeTree(path);
        return true;
    } catch (const std::exception &error) {
        logLine(std::string("Could not completely clear target directory: ") + error.what());
        return false;
    }
}

// Clean-up after a failure must not hide the failure itself.
void removeQuietly(const fs::path &path, const FileSystem &files)
{
    try {
        removeLeftover(path, files);
    } catch (...) {
    }
}

// Anything at all under this name, a broken link included, makes it taken.
bool nameTaken(const fs::path &path)
{
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (status.type() == fs::file_type::not_found)
        return false;
    return fs::exists(status) || error; // what cannot be read is not taken either
}

// The path of an entry under `root`, relative and with "/", as lists of entries keep it.
std::string relativeKey(const std::string &root, const std::string &entry)
{
    return fileops::toUtf8(fileops::fromUtf8(entry).lexically_relative(fileops::fromUtf8(root)).generic_u8string());
}

void withParentKeptOut(CopyOptions &options, const std::string &folder)
{
    options.keepOut.push_back(fileops::toUtf8(fileops::fromUtf8(folder).parent_path()));
}

fs::path nearestExisting(fs::path path)
{
    path = fs::absolute(path);
    while (!isFolder(path) && path.has_parent_path() && path.parent_path() != path)
        path = path.parent_path();
    return path;
}

// Checksum lists are an aid to the player, never a reason to fail a backup: a list that
// cannot be written leaves the backup without one, which verification says plainly.
void writeChecksums(const fs::path &backup, const manifest::Entries &entries, const FileSystem &files)
{
    try {
        manifest::write(manifest::manifestPathOf(backup), entries, files);
    } catch (const std::exception &e) {
        logLine(std::string("Could not write the checksum list of a backup: ") + e.what());
    }
}

namespace {

fs::path stagedListOf(const fs::path &backup)
{
    return fileops::fromUtf8(fileops::toUtf8(manifest::manifestPathOf(backup)) + std::string(incompleteSuffix));
}

} // namespace

bool stageChecksums(const fs::path &backup, const manifest::Entries &entries, const FileSystem &files)
{
    try {
        files.writeFile(stagedListOf(backup), manifest::format(entries));
        return true;
    } catch (const std::exception &e) {
        logLine(std::string("Could not write the checksum list of a backup: ") + e.what());
    }
    unstageChecksums(backup, files);
    return false;
}

void publishStagedChecksums(const fs::path &backup, const FileSystem &files)
{
    try {
        files.rename(stagedListOf(backup), manifest::manifestPathOf(backup));
    } catch (const std::exception &e) {
        logLine(std::string("Could not write the checksum list of a backup: ") + e.what());
        unstageChecksums(backup, files);
    }
}

void unstageChecksums(const fs::path &backup, const FileSystem &files)
{
    try {
        files.removeFile(stagedListOf(backup));
    } catch (const std::exception &) {
        // The repair removes a work file left beside a copy.
    }
}

void removeChecksums(const fs::path &backup, const FileSystem &files)
{
    try {
        files.removeFile(manifest::manifestPathOf(backup));
    } catch (const std::exception &) {
        // A list beside no backup means nothing (backup_manifest.h).
    }
}

void moveChecksums(const fs::path &from, const fs::path &to, const FileSystem &files)
{
    std::error_code error;
    try {
        if (fs::exists(manifest::manifestPathOf(from), error))
            files.rename(manifest::manifestPathOf(from), manifest::manifestPathOf(to));
    } catch (const std::system_error &failure) {
        error = failure.code();
    }
    if (error)
        logLine("Could not move a checksum list: " + error.message());
}

} // namespace kestrane::backup
