/*
 * Builds both texts in one pass: "exe" and "lnk" give "Files (*.exe,*.lnk)" and "*.exe;*.lnk"; no
 * extensions give "Files ()" and an empty pattern.
 */
#include "base/file_types.h"

namespace kestrane::files {

FileTypeFilter fileTypeFilter(const std::vector<std::string> &extensions)
{
    FileTypeFilter filter { "Files (", "" };
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        filter.label += (i == 0 ? "*." : ",*.") + extensions[i];
        filter.pattern += (i == 0 ? "*." : ";*.") + extensions[i];
    }
    filter.label += ")";
    return filter;
}

} // namespace kestrane::files
