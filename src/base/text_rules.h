#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::text {

// Whitespace is ASCII white space and the Unicode space separators, read as UTF-8.
// Returns the byte length of the white-space code point at `pos`, or 0.
std::size_t whitespaceLengthAt(std::string_view s, std::size_t pos);

std::string_view trimLeft(std::string_view s);
std::string_view trimRight(std::string_view s);
std::string_view trim(std::string_view s);
bool isBlank(std::string_view s);

// The integer text rule shared by the INI reader and the setup view: whitespace around
// it is ignored, an optional sign, then decimal digits or 0x/0X and hex digits. A value
// outside the signed 64-bit range does not parse.
std::optional<std::int64_t> parseIntegerText(std::string_view s);

bool isValidUtf8(std::string_view s);

// Splits on LF, CR LF and lone CR. A final line end does not start another line.
std::vector<std::string> splitLines(std::string_view s);

std::string toLowerAscii(std::string_view s);

} // namespace kestrane::text
