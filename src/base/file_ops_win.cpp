#include "base/file_ops.h"

#include "base/backup_manifest.h"

#include <fstream>
#include <vector>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include <chrono>
#include <system_error>

namespace fs = std::filesystem;

namespace kestrane::fileops {
namespace {

[[noreturn]] void throwLastError(const char *what, const fs::path &path)
{
    // Taken first, since building the message allocates memory and converts the path, which may
    // change the last error.
    const DWORD code = GetLastError();
    throw std::system_error(static_cast<int>(code), std::system_category(), std::string(what) + " " + toUtf8(path));
}

// Drops only the read-only bit and keeps the others, such as hidden. Failures are ignored here
// because the removal that follows reports whatever is still stuck.
void clearReadOnly(const fs::path &path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

} // namespace

fs::path fromUtf8(std::string_view text)
{
    // The char8_t type is what tells fs::path that the bytes are UTF-8.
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

void copyFileHashing(const fs::path &from, const fs::path &to, manifest::Hasher &hasher)
{
    // CopyFileW keeps attributes, streams and sharing rules that a loop of our own would
    // have to re-create; the fresh copy is read back instead, mostly from the cache.
    copyFile(from, to);
    // A failed open sets the fail state without end-of-file, so the loop is skipped and the check
    // after it throws.
    std::ifstream in(to, std::ios::binary);
    std::vector<char> buffer(1 << 18);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually fails for want of bytes yet still delivers some. A file of 300000
        // bytes gives 262144, then 37856 along with end-of-file, and those must be hashed too.
        if (in.gcount() > 0)
            hasher.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // End-of-file is the one normal way out of the loop; any other stop means the hash covers only
    // part of the file.
    if (!in.eof())
        throw std::system_error(std::make_error_code(std::errc::io_error), "read " + toUtf8(to));
}

void rename(const fs::path &from, const fs::path &to)
{
    // A virus scanner or the search indexer may hold a fresh file for a moment.
    for (int attempt = 0;; ++attempt) {
        // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a
        // slow copy, which keeps the rename a single step.
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
            return;
        const DWORD code = GetLastError();
        // Only the two codes that a passing hold on the file can cause are retried. Attempts run
        // from 0 to 20, so there are at most 21 tries with 20 pauses of 50 ms, about one second in
        // all.
        if (attempt == 20 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION))
            break;
        Sleep(50);
    }
    // Nothing has run since the failed move that would change the last error.
    throwLastError("rename", from);
}

std::optional<fs::path> linkTarget(const fs::path &path)
{
    // These attributes describe the link itself, so ordinary files and folders leave here without
    // being opened.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return std::nullopt;
    // FILE_FLAG_OPEN_REPARSE_POINT opens the link rather than its target, so a broken link can be
    // read as well. Backup semantics are needed to open a folder, which a junction is.
    const HANDLE handle
        = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::vector<unsigned char> buffer(16 * 1024); // MAXIMUM_REPARSE_DATA_BUFFER_SIZE
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(
        handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
    CloseHandle(handle);
    // The fields read below, up to the print name's length at offset 14, end at byte 16.
    if (!ok || got < 16)
        return std::nullopt;
    // REPARSE_DATA_BUFFER, which mingw's headers lack: tag, lengths, then the names. Other
    // reparse points (cloud placeholders, deduplicated files) are no links.
    auto word = [&](std::size_t at) {
        unsigned short value = 0;
        // Copied out because a byte buffer read at an arbitrary offset gives no promise of
        // alignment.
        std::memcpy(&value, buffer.data() + at, sizeof value);
        return value;
    };
    unsigned long tag = 0;
    std::memcpy(&tag, buffer.data(), sizeof tag);
    if (tag != IO_REPARSE_TAG_SYMLINK && tag != IO_REPARSE_TAG_MOUNT_POINT)
        return std::nullopt;
    // A symbolic link has a four-byte flags field ahead of its names, a junction has none: 16 + 4
    // = 20.
    const std::size_t names = tag == IO_REPARSE_TAG_SYMLINK ? 20 : 16;
    // Offsets and lengths count bytes, and the offsets start at `names`, not at the start of the
    // buffer.
    const unsigned short substituteOffset = word(8), substituteLength = word(10);
    const unsigned short printOffset = word(12), printLength = word(14);
    auto name = [&](unsigned short offset, unsigned short length) {
        // A name reaching past the data received counts as empty, so damaged lengths never lead to
        // a read outside it.
        if (names + offset + length > got)
            return std::wstring();
        // Bytes to characters: a length of 16 gives the 8 characters of C:\Saves.
        return std::wstring(
            reinterpret_cast<const wchar_t *>(buffer.data() + names + offset), length / sizeof(wchar_t));
    };
    // The print name is the form meant for display and may be left empty; the substitute name is
    // the fallback.
    std::wstring target = name(printOffset, printLength);
    if (target.empty()) {
        target = name(substituteOffset, substituteLength);
        if (target.rfind(L"\\??\\", 0) == 0)
            target.replace(0, 4, L"\\\\?\\"); // NT namespace to Win32 long-path form
    }
    if (target.empty())
        return std::nullopt;
    return fs::path(target);
}

void forgetCachedContent(const fs::path &)
{
    // Windows keeps no such advice for a file opened through its cache; an unbuffered read would
    // need sector-aligned buffers throughout the reading.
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
    // The throwing form this time, so whatever still cannot be removed reaches the caller.
    fs::remove_all(path);
}

// Opening a path follows links (reparse points), so this describes what a link leads to.
std::optional<BY_HANDLE_FILE_INFORMATION> followedInformation(const fs::path &path)
{
    // Asking for attributes alone does not clash with the share mode of other handles, so a file
    // that the game holds open can still be described.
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

EntryInfo statEntry(const fs::path &path, std::error_code &error)
{
    error.clear();
    HANDLE handle
        = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Saved before GetFileAttributesW, which sets an error of its own. That call looks at the
        // link itself, so it succeeds for a link whose target is missing.
        const DWORD code = GetLastError();
        const DWORD own = GetFileAttributesW(path.c_str());
        // A link whose target is missing is not an entry that went away: it is passed over.
        if ((code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) && own != INVALID_FILE_ATTRIBUTES
            && (own & FILE_ATTRIBUTE_REPARSE_POINT))
            return {};
        error = std::error_code(static_cast<int>(code), std::system_category());
        return {};
    }
    BY_HANDLE_FILE_INFORMATION info {};
    const bool ok = GetFileInformationByHandle(handle, &info);
    // Only used when the query failed, but it must be read before CloseHandle can change it.
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!ok) {
        error = std::error_code(static_cast<int>(code), std::system_category());
        return {};
    }
    // Size and time stay 0 for a folder.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return { EntryKind::Folder, 0 };
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
        return {};
    // Size and time each come in two 32-bit halves: high 1 and low 5 make 4294967301. The time
    // stays in FILETIME's units of 100 ns.
    return { EntryKind::File, (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
        static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32)
            | info.ftLastWriteTime.dwLowDateTime) };
}

std::vector<FolderEntry> listFolder(const fs::path &folder, std::error_code &error)
{
    // A listing's own sizes and times are not read: NTFS brings a folder's copy of them up to
    // date only when the file is closed, and a save written meanwhile must show as changed.
    error.clear();
    std::vector<FolderEntry> entries;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        FolderEntry &read = entries.emplace_back();
        read.name = toUtf8(it->path().filename());
        read.info = statEntry(it->path(), read.error);
    }
    return entries;
}

void setWriteTime(const fs::path &path, fs::file_time_type time)
{
    // The library's clock and FILETIME differ in epoch: measured against now on both.
    FILETIME nowTime {};
    GetSystemTimeAsFileTime(&nowTime);
    const auto now
        = static_cast<std::int64_t>((static_cast<std::uint64_t>(nowTime.dwHighDateTime) << 32) | nowTime.dwLowDateTime);
    // The distance from now is turned into 100 ns ticks and added to the FILETIME now. A time one
    // hour ago adds -36000000000.
    const auto ticks = now
        + std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
            time - fs::file_time_type::clock::now())
              .count();
    FILETIME written {};
    written.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xffffffffu);
    written.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    // Backup semantics open folders as well as files.
    HANDLE handle
        = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        throwLastError("set time of", path);
    // The null arguments leave the creation and last access times as they are.
    const bool ok = SetFileTime(handle, nullptr, nullptr, &written);
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!ok)
        throw std::system_error(static_cast<int>(code), std::system_category(), "set time of " + toUtf8(path));
}

void hardLink(const fs::path &existing, const fs::path &link)
{
    // CreateHardLinkW takes the new name first, the reverse of this function's order. It does not
    // replace a file already at `link`.
    if (!CreateHardLinkW(link.c_str(), existing.c_str(), nullptr))
        throwLastError("link", link);
}

ErrorKind classifyError(const std::error_code &error)
{
    // std::filesystem on mingw reports some failures as errno values.
    if (error.category() == std::generic_category()) {
        switch (static_cast<std::errc>(error.value())) {
        case std::errc::no_such_file_or_directory:
        case std::errc::not_a_directory:
            return ErrorKind::Gone;
        case std::errc::no_space_on_device:
        case std::errc::file_too_large:
            return ErrorKind::OutOfSpace;
        case std::errc::io_error:
        case std::errc::read_only_file_system:
        case std::errc::no_such_device:
        case std::errc::no_such_device_or_address:
            return ErrorKind::Device;
        case std::errc::device_or_resource_busy:
        case std::errc::text_file_busy:
            return ErrorKind::InUse;
        default:
            return ErrorKind::Other;
        }
    }
    if (error.category() != std::system_category())
        return ErrorKind::Other;
    switch (static_cast<DWORD>(error.value())) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
        return ErrorKind::InUse;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DELETE_PENDING:
        return ErrorKind::Gone;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case 1295: // ERROR_DISK_QUOTA_EXCEEDED, which mingw's headers lack
    case ERROR_FILE_TOO_LARGE:
        return ErrorKind::OutOfSpace;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_BAD_NETPATH:
    case ERROR_DEVICE_REMOVED:
    case ERROR_NO_MEDIA_IN_DRIVE:
        return ErrorKind::Device;
    // ERROR_ACCESS_DENIED ends up here, so a permission problem counts against one entry and does
    // not stop the whole copy.
    default:
        return ErrorKind::Other;
    }
}

bool canFlushVolume()
{
    // Flushing a volume handle needs administrator rights; each file is flushed instead.
    return false;
}

void flushVolume(const fs::path &path)
{
    // Throws rather than returning quietly, so a caller that skipped canFlushVolume cannot take
    // the data for flushed.
    throw std::system_error(std::make_error_code(std::errc::operation_not_supported), "flush " + toUtf8(path));
}

void flushFile(const fs::path &path)
{
    // CopyFileW keeps a save file's read-only attribute, which refuses the write handle
    // that flushing needs: lift it for the moment.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
    if (readOnly)
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Saved before the attributes are put back, which may change the last error.
        const DWORD code = GetLastError();
        if (readOnly)
            SetFileAttributesW(path.c_str(), attributes);
        throw std::system_error(static_cast<int>(code), std::system_category(), "open " + toUtf8(path));
    }
    const bool ok = FlushFileBuffers(handle);
    const DWORD code = GetLastError();
    CloseHandle(handle);
    // Put back before the result is checked, so the copy regains its read-only attribute even when
    // the flush failed.
    if (readOnly)
        SetFileAttributesW(path.c_str(), attributes);
    if (!ok)
        throw std::system_error(static_cast<int>(code), std::system_category(), "flush " + toUtf8(path));
}

void flushFolder(const fs::path &)
{
}

std::optional<ExclusiveLock> ExclusiveLock::tryAcquire(const fs::path &path)
{
    // Share mode 0: no other handle, in this process or another, can open it meanwhile.
    HANDLE handle = CreateFileW(
        path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    // A lock file another account made may be read-only to this one: opening it to read
    // excludes every other handle just as well.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        handle = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_SHARING_VIOLATION)
            return std::nullopt;
        throwLastError("lock", path);
    }
    return ExclusiveLock(reinterpret_cast<std::intptr_t>(handle));
}

ExclusiveLock::ExclusiveLock(ExclusiveLock &&other) noexcept
    : m_handle(other.m_handle)
{
    // Leaves the moved-from object nothing to close; otherwise the temporary in tryAcquire would
    // release the lock on return.
    other.m_handle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

ExclusiveLock::~ExclusiveLock()
{
    // Closing the handle lets others open the file again; the file itself stays.
    if (m_handle != reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
}

EntryKind kindOf(const fs::path &path)
{
    // mingw's std::filesystem reports a link as neither file nor folder.
    const auto info = followedInformation(path);
    // A missing path and a broken link both end here, as does a path that may not be opened.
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
    // The volume serial number stands in for the device, and the two index halves form one 64-bit
    // number that tells folders on that volume apart.
    return FolderId { info->dwVolumeSerialNumber,
        (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow };
}

} // namespace kestrane::fileops
