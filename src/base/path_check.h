#pragma once

#include <string>

namespace kestrane {

enum class ExpectedEntry { File, Folder };

// A short reason why `path` cannot serve as the expected kind of entry, or empty text
// when it can (or when it is empty: there is nothing to judge yet).
std::string pathProblem(const std::string &path, ExpectedEntry expected);

} // namespace kestrane
