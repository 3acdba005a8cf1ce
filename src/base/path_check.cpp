/*
 * Looks the path up on disk and turns the kind of entry found into a sentence, or into empty text
 * when nothing is wrong.
 */
#include "base/path_check.h"

#include "base/file_ops.h"

namespace kestrane {

std::string pathProblem(const std::string &path, ExpectedEntry expected)
{
    if (path.empty())
        return {};
    switch (fileops::kindOf(fileops::fromUtf8(path))) {
    case fileops::EntryKind::Folder:
        return expected == ExpectedEntry::File ? "This is a folder, not the game's file." : std::string();
    case fileops::EntryKind::File:
        return expected == ExpectedEntry::Folder ? "This is a file, not a folder." : std::string();
    // Neither file nor folder: reported below, whatever was expected.
    case fileops::EntryKind::Other:
        break;
    }
    return "This path does not exist.";
}

} // namespace kestrane
