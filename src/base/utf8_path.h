#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrane {

// Paths are UTF-8 text everywhere in the program; on Windows a plain std::string would
// go through the ANSI code page and lose non-ASCII user names.
inline std::filesystem::path toPath(std::string_view utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string toUtf8(const std::filesystem::path &path)
{
    const std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

} // namespace kestrane
