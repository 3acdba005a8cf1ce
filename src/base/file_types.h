#pragma once

#include <string>
#include <vector>

namespace kestrane::files {

// One entry of an open-file dialog's type list: what the user reads and what it matches.
struct FileTypeFilter {
    std::string label; // "Files (*.exe,*.lnk,*.bat)"
    std::string pattern; // "*.exe;*.lnk;*.bat"
};

// Builds the entry from extensions without their dots, in the order given.
FileTypeFilter fileTypeFilter(const std::vector<std::string> &extensions);

// What may start the game on this platform: on Windows executables, shortcuts and batch
// files; elsewhere also shell scripts and desktop entries, which is how games start there.
std::vector<std::string> gameFileExtensions();

} // namespace kestrane::files
