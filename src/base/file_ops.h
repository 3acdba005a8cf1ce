#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// File operations whose behaviour differs between Windows and POSIX; one source file per OS.
namespace kestrane::fileops {

// Paths cross this layer as UTF-8 text; these convert without the Windows ANSI code page.
std::filesystem::path fromUtf8(std::string_view text);
std::string toUtf8(const std::filesystem::path &path);

// Writes the content of `from` to `to`, replacing a file that is already there.
// Throws std::system_error on any failure (a file locked by the game among them).
void copyFile(const std::filesystem::path &from, const std::filesystem::path &to);

// Renames a file or folder on the same volume in one step. A file at `to` is replaced;
// a folder at `to` makes it fail. Throws std::system_error.
void rename(const std::filesystem::path &from, const std::filesystem::path &to);

// Removes a folder tree, read-only files included. Throws std::filesystem::filesystem_error
// and leaves in place what it could not remove.
void removeTree(const std::filesystem::path &path);

// What is at a path, following links: a working link counts as what it leads to, a broken
// one (or a device, pipe, ...) as Other.
enum class EntryKind { Folder, File, Other };
EntryKind kindOf(const std::filesystem::path &path);

// The identity of a folder (device and index), following links; none when it cannot be read.
struct FolderId {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    bool operator==(const FolderId &) const = default;
};
std::optional<FolderId> folderId(const std::filesystem::path &path);

} // namespace kestrane::fileops
