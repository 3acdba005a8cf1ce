/*
 * Splits and joins paths purely as text, without touching the disk; the caller's Style, not the
 * running system, decides whether a backslash separates and a drive prefix counts.
 */
#include "base/path_rules.h"

namespace kestrane::paths {
namespace {
std::string_view withoutDrive(std::string_view path, Style style)
{
    if (style == Style::Windows && path.size() >= 2 && path[1] == ':')
        return path.substr(2);
    return path;
}
} // namespace

bool isSeparator(char c, Style style)
{
    return c == '/' || (style == Style::Windows && c == '\\');
}

std::string join(std::string_view first, std::string_view second, Style style)
{
    std::string result(first);
    // An empty first part gets no separator, which would turn a relative second part into a rooted
    // one.
    if (!result.empty() && !isSeparator(result.back(), style))
        result += style == Style::Windows ? '\\' : '/';
    result += second;
    return result;
}

std::string baseName(std::string_view path, Style style)
{
    const std::string_view rest = withoutDrive(path, style);
    // A trailing separator gives an empty name: "a/b/" yields "", not "b".
    for (std::size_t i = rest.size(); i > 0; --i) {
        if (isSeparator(rest[i - 1], style))
            return std::string(rest.substr(i));
    }
    return std::string(rest);
}

std::string dirName(std::string_view path, Style style)
{
    const std::size_t driveLength = path.size() - withoutDrive(path, style).size();
    std::size_t end = path.size();
    while (end > driveLength && !isSeparator(path[end - 1], style))
        --end;
    if (end == driveLength)
        return std::string(path.substr(0, driveLength));
    // Drop the separators before the last component, but keep a root.
    std::size_t keep = end;
    // The + 1 spares the root separator: "C:\a" gives "C:\", while "C:\a\b" gives "C:\a".
    while (keep > driveLength + 1 && isSeparator(path[keep - 1], style))
        --keep;
    return std::string(path.substr(0, keep));
}

} // namespace kestrane::paths
