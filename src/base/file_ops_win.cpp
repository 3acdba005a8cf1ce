#include "base/file_ops.h"

#include <windows.h>

#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::fileops {
namespace {

[[noreturn]] void throwLastError(const char *what, const fs::path &path)
{
    const DWORD code = GetLastError();
    throw std::system_error(static_cast<int>(code), std::system_category(), std::string(what) + " " + toUtf8(path));
}

void clearReadOnly(const fs::path &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

} // namespace

fs::path fromUtf8(std::string_view text)
{
    return fs::path(std::u8string(reinterpret_cast<const char8_t *>(text.data()), text.size()));
}

std::string toUtf8(const fs::path &path)
{
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char *>(text.data()), text.size());
}

void copyFile(const fs::path &from, const fs::path &to)
{
    // mingw's std::filesystem::copy_file cannot replace an existing file.
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE))
        throwLastError("copy", from);
}

void rename(const fs::path &from, const fs::path &to)
{
    // A virus scanner or the search indexer may hold a fresh file for a moment.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
            return;
        const DWORD code = GetLastError();
        if (attempt == 20 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION))
            break;
        Sleep(50);
    }
    throwLastError("rename", from);
}

void removeTree(const fs::path &path)
{
    std::error_code error;
    fs::remove_all(path, error);
    if (!error)
        return;
    // Copies keep the read-only attribute of save files, which blocks their removal.
    for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        clearReadOnly(it->path());
    fs::remove_all(path);
}

// Opening a path follows links (reparse points), so this describes what a link leads to.
std::optional<BY_HANDLE_FILE_INFORMATION> followedInformation(const fs::path &path)
{
    HANDLE handle
        = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info {};
    const bool ok = GetFileInformationByHandle(handle, &info);
    CloseHandle(handle);
    if (!ok)
        return std::nullopt;
    return info;
}

EntryKind kindOf(const fs::path &path)
{
    // mingw's std::filesystem reports a link as neither file nor folder.
    const auto info = followedInformation(path);
    if (!info)
        return EntryKind::Other;
    if (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return EntryKind::Folder;
    if (info->dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
        return EntryKind::Other;
    return EntryKind::File;
}

std::optional<FolderId> folderId(const fs::path &path)
{
    const auto info = followedInformation(path);
    if (!info)
        return std::nullopt;
    return FolderId { info->dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow };
}

} // namespace kestrane::fileops
