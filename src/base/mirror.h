#pragma once

#include "base/copy_options.h"

#include <string>

namespace kestrane::backup {

// Rebuilds the mirror `target` from source without ever leaving it empty or incomplete: the
// new mirror is built beside it (unchanged files linked from the current one when
// options.linkUnchanged; a link that fails turns links off for the rest of the refresh and
// the file is copied), a file that cannot be copied keeps its copy from the previous
// mirror, then the two are swapped and the old one removed. When the current mirror cannot
// be renamed (on Windows: a file in it is open in another program), the complete build is
// moved into it file by file instead (report.refreshedInPlace). Any failure that stops
// the copy leaves the previous mirror exactly as it was. A missing source keeps the
// previous mirror (creating an empty one if there is none) and says so in the report.
CopyReport syncCurrentSave(const std::string &source, const std::string &target, const CopyOptions &options = {});

} // namespace kestrane::backup
