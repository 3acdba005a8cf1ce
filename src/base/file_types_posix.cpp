/*
 * Lists the extensions without dots, because fileTypeFilter adds the "*." itself.
 */
#include "base/file_types.h"

namespace kestrane::files {

std::vector<std::string> gameFileExtensions()
{
    return { "exe", "lnk", "bat", "sh", "desktop" };
}

} // namespace kestrane::files
