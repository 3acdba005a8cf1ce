#pragma once

#include <string>
#include <string_view>

namespace kestrane::paths {

enum class Style { Windows, Posix };

#ifdef _WIN32
inline constexpr Style nativeStyle = Style::Windows;
#else
inline constexpr Style nativeStyle = Style::Posix;
#endif

bool isSeparator(char c, Style style = nativeStyle);

// Joins with one separator, inserted only where `first` does not already end in one.
std::string join(std::string_view first, std::string_view second, Style style = nativeStyle);

// The last component; empty when the path ends in a separator.
std::string baseName(std::string_view path, Style style = nativeStyle);

// The containing folder, without a trailing separator (except for a root).
std::string dirName(std::string_view path, Style style = nativeStyle);

} // namespace kestrane::paths
