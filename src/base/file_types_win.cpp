/*
 * Lists the extensions without dots, as fileTypeFilter expects them.
 */
#include "base/file_types.h"

namespace kestrane::files {

std::vector<std::string> gameFileExtensions()
{
    return { "exe", "lnk", "bat" };
}

} // namespace kestrane::files
