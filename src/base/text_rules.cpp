/*
 * Works on UTF-8 text byte by byte, without locale or allocation until a result needs its own
 * string. The trimming functions and isBlank share one whitespace test, and integer parsing trims
 * through them first. Trimmed results are views into the caller's text, so that text must outlive
 * them.
 */
#include "base/text_rules.h"

#include <limits>

namespace kestrane::text {

// Returns the byte length of the whitespace character starting at pos, or 0 for anything else,
// including a pos at or past the end. Callers use the length as their step, so 0 also stops
// trimLeft.
std::size_t whitespaceLengthAt(std::string_view s, std::size_t pos)
{
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (pos >= s.size())
        return 0;
    const unsigned char c = at(pos);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))
        return 1;
    if (c == 0xC2 && pos + 1 < s.size() && (at(pos + 1) == 0x85 || at(pos + 1) == 0xA0))
        return 2; // U+0085, U+00A0
    // Only three-byte spaces remain to be tested, so a shorter tail cannot match, and the reads
    // below stay in bounds.
    if (pos + 2 >= s.size())
        return 0;
    const unsigned char c1 = at(pos + 1), c2 = at(pos + 2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80)
        return 3; // U+1680
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
        return 3; // U+2000..200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F)
        return 3; // U+205F
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80)
        return 3; // U+3000
    return 0;
}

std::string_view trimLeft(std::string_view s)
{
    std::size_t pos = 0;
    while (std::size_t n = whitespaceLengthAt(s, pos))
        pos += n;
    return s.substr(pos);
}

std::string_view trimRight(std::string_view s)
{
    // Scan forward so that multi-byte spaces are recognised; remember the last non-space end.
    std::size_t pos = 0, end = 0;
    while (pos < s.size()) {
        if (std::size_t n = whitespaceLengthAt(s, pos)) {
            pos += n;
        } else {
            // Stepping one byte through a longer character is harmless: its continuation bytes
            // (0x80 to 0xBF) never start a whitespace match.
            ++pos;
            end = pos;
        }
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s)
{
    return trimRight(trimLeft(s));
}

bool isBlank(std::string_view s)
{
    return trimLeft(s).empty();
}

// Accepts one optional sign, then decimal digits or 0x and hex digits, so " -0x10 " gives -16. A
// lone sign, a bare "0x", any other character or a value outside the 64-bit range gives nullopt.
std::optional<std::int64_t> parseIntegerText(std::string_view s)
{
    s = trim(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty())
        return std::nullopt;
    // Accumulate in unsigned so that INT64_MIN itself parses.
    const std::uint64_t limit = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                         : std::uint64_t(std::numeric_limits<std::int64_t>::max());
    std::uint64_t value = 0;
    for (char ch : s) {
        unsigned digit;
        if (ch >= '0' && ch <= '9')
            digit = unsigned(ch - '0');
        else if (base == 16 && ch >= 'a' && ch <= 'f')
            digit = unsigned(ch - 'a' + 10);
        else if (base == 16 && ch >= 'A' && ch <= 'F')
            digit = unsigned(ch - 'A' + 10);
        else
            return std::nullopt;
        // Tested before multiplying, so value * base + digit never passes the limit. At
        // 922337203685477580 a further 8 is refused for a positive number, as (limit - 8) / 10
        // ends in 579, but accepted for a negative one, whose limit is one higher.
        if (value > (limit - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    // The lowest value has no positive counterpart in int64_t, so it cannot be reached by
    // negating.
    if (negative)
        return value == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(value);
    return std::int64_t(value);
}

bool isValidUtf8(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            // The lead byte fixes how many bytes follow and supplies the top bits. 0xC0 and 0xC1
            // are refused because they could only start overlong two-byte forms.
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the character's last byte, so a sequence cut off by the end of
        // the text is invalid.
        if (i + extra >= s.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Ends a line at "\n", "\r" or "\r\n". A final line break adds no empty line, but blank lines in
// between are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(std::string_view s)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            lines.emplace_back(s.substr(start, i - start));
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
            start = i + 1;
        }
    }
    if (start < s.size())
        lines.emplace_back(s.substr(start));
    return lines;
}

std::string toLowerAscii(std::string_view s)
{
    std::string out(s);
    // Bytes outside A to Z stay as they are, so multi-byte UTF-8 characters survive intact.
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

} // namespace kestrane::text
