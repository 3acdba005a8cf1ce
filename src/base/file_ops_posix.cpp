#include "base/file_ops.h"

#include <sys/stat.h>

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

void copyFile(const fs::path &from, const fs::path &to)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

void rename(const fs::path &from, const fs::path &to)
{
    if (fs::is_directory(to))
        throw std::system_error(std::make_error_code(std::errc::file_exists), "rename " + to.string());
    fs::rename(from, to);
}

void removeTree(const fs::path &path)
{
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

std::optional<FolderId> folderId(const fs::path &path)
{
    struct stat info { };
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FolderId { static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino) };
}

} // namespace kestrane::fileops
