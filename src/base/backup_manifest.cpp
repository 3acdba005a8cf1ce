/*
 * Computes XXH3-128 checksums and converts between a map of paths to checksums and the text of a
 * checksum list. format and parse mirror each other: both put paths through the same check and use
 * the same escapes, so a change to one needs the matching change in the other. write hands the
 * formatted text to publishFile; read loads a list and lets parse reject it by throwing. readFor
 * sits on top for callers that can go on without a list: it finds the list beside the backup and
 * turns a failure into a log line and no result.
 */
#include "base/backup_manifest.h"

#include "base/debug_log.h"
#include "base/file_ops.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

namespace kestrane::manifest {
namespace fs = std::filesystem;

// Owns the xxHash state and keeps the library's types out of the header.
struct Hasher::State {
    XXH3_state_t *xxh = XXH3_createState();
    ~State() { XXH3_freeState(xxh); }
};

Hasher::Hasher()
    : m_state(std::make_unique<State>())
{
    // XXH3_createState returns null when memory runs out. m_state is already constructed here, so
    // it is released when this throws.
    if (!m_state->xxh)
        throw std::bad_alloc();
    XXH3_128bits_reset(m_state->xxh);
}

// Defined here because the unique_ptr can delete State only where its definition is known.
Hasher::~Hasher() = default;

void Hasher::update(const void *data, std::size_t size)
{
    XXH3_128bits_update(m_state->xxh, data, size);
}

// Taking the digest leaves the state unchanged, so more bytes may be fed afterwards.
Checksum Hasher::digest() const
{
    const XXH128_hash_t hash = XXH3_128bits_digest(m_state->xxh);
    return { hash.high64, hash.low64 };
}

std::string Checksum::hex() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    // Fills both halves from their last digit backwards: at i = 0 the lowest four bits of high go
    // to text[15] and those of low to text[31].
    for (int i = 0; i < 16; ++i) {
        text[15 - i] = digits[(high >> (4 * i)) & 0xf];
        text[31 - i] = digits[(low >> (4 * i)) & 0xf];
    }
    return text;
}

std::optional<Checksum> Checksum::fromHex(std::string_view text)
{
    if (text.size() != 32)
        return std::nullopt;
    Checksum sum;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = text[i];
        unsigned value;
        if (c >= '0' && c <= '9')
            value = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        // The first 16 digits build high, the rest low. Each shift makes room for one digit, so
        // "1f" becomes 1, then 16 + 15 = 31.
        std::uint64_t &half = i < 16 ? sum.high : sum.low;
        half = (half << 4) | value;
    }
    return sum;
}

fs::path manifestPathOf(const fs::path &backup)
{
    // "B/x" and "B/x/" must both give "B/x.xxh128"; with the trailing slash the filename is empty
    // and the parent is the real folder.
    fs::path folder = backup;
    if (!folder.has_filename())
        folder = folder.parent_path();
    return folder.parent_path() / fileops::fromUtf8(fileops::toUtf8(folder.filename()) + std::string(manifestSuffix));
}

namespace {

// A list names a file whose name holds a line break in the escaped form; other records do not.
bool isSafePath(std::string_view path, bool lineBreaks)
{
    if (path.empty() || path.size() > maxPathBytes)
        return false;
    if (path.find('\0') != std::string_view::npos
        || (!lineBreaks && path.find_first_of("\n\r") != std::string_view::npos))
        return false;
    std::size_t start = 0;
    for (;;) {
        // The last part has no slash after it, so npos is cut to the path's length. A leading,
        // doubled or trailing slash yields an empty part and is refused.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        // A part the platform reads as a root, a drive ("C:") or a second separator.
        const fs::path native = fileops::fromUtf8(part);
        if (native.has_root_path() || native.has_parent_path() || native.filename() != native)
            return false;
        if (end == path.size())
            return true;
        start = end + 1;
    }
}

bool isListablePath(std::string_view path)
{
    return isSafePath(path, true);
}

// GNU coreutils' form, which newer xxh128sum reads too: a line that starts with a backslash
// holds its name with "\\", "\n" and "\r" escaped. Only a name with a line break needs it;
// any other name stays plain, so that older xxh128sum (which knows no escapes) reads it.
bool needsEscape(std::string_view name)
{
    return name.find_first_of("\n\r") != std::string_view::npos;
}

std::string escaped(std::string_view name)
{
    std::string text;
    for (const char c : name) {
        if (c == '\\')
            text += "\\\\";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\r')
            text += "\\r";
        else
            text += c;
    }
    return text;
}

// Undoes escaped(). A lone backslash at the end or an unknown escape gives none, which parse
// reports as damage.
std::optional<std::string> unescaped(std::string_view text)
{
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        if (text[i] == '\\')
            name += '\\';
        else if (text[i] == 'n')
            name += '\n';
        else if (text[i] == 'r')
            name += '\r';
        else
            return std::nullopt;
    }
    return name;
}

// The folders of a backup that hold nothing are named in comment lines, which the standard
// tools pass over: without them an empty folder added later would pass for part of the copy.
constexpr std::string_view emptyFolderLine = "# empty folder: ";

} // namespace

bool isSafeRelativePath(std::string_view path)
{
    return isSafePath(path, false);
}

bool isFolderKey(std::string_view key)
{
    return !key.empty() && key.back() == '/';
}

std::string format(const Entries &entries)
{
    std::string text;
    for (const auto &[path, sum] : entries) {
        // Folder names always go through escaped(), without the leading backslash that marks a
        // file line; parse likewise always unescapes them. A folder named a\b is thus written as
        // a\\b, while a file of that name stays plain.
        if (isFolderKey(path)) {
            const std::string_view folder = std::string_view(path).substr(0, path.size() - 1);
            if (isListablePath(folder))
                text += std::string(emptyFolderLine) + escaped(folder) + '\n';
            continue;
        }
        if (!isListablePath(path))
            continue;
        // The mark stands before the checksum, at the very start of the line, where parse looks
        // for it.
        if (needsEscape(path))
            text += '\\';
        text += sum.hex();
        text += "  ";
        text += needsEscape(path) ? escaped(path) : path;
        text += '\n';
    }
    return text;
}

Entries parse(std::string_view text)
{
    if (text.size() > maxManifestBytes)
        throw BadManifest("The checksum list is too large to be ours.");
    // format ends every line with a line break, so text without a final one has lost its tail.
    // Empty text passes and gives an empty map. The check also guarantees that the search for a
    // line end below succeeds.
    if (!text.empty() && text.back() != '\n')
        throw BadManifest("The checksum list is cut off.");
    Entries entries;
    std::size_t lineNumber = 0;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        // Accepts Windows line endings. No name loses a character by it, since format writes a
        // carriage return in a name as an escape.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string where = " (line " + std::to_string(lineNumber) + ")";
        if (line.substr(0, emptyFolderLine.size()) == emptyFolderLine) {
            const auto folder = unescaped(line.substr(emptyFolderLine.size()));
            if (!folder)
                throw BadManifest("The checksum list is damaged" + where + ".");
            if (!isListablePath(*folder))
                throw BadManifest("The checksum list names a file outside its backup" + where + ".");
            // The slash put back here makes it a folder key again, as isFolderKey expects; the
            // checksum is only a filler.
            if (!entries.emplace(*folder + '/', Checksum {}).second)
                throw BadManifest("The checksum list names a file twice" + where + ".");
            continue;
        }
        const bool escapedLine = !line.empty() && line.front() == '\\';
        if (escapedLine)
            line.remove_prefix(1);
        // 32 digits and two spaces make 34, so a longer line has at least one character of name. A
        // blank line or any other comment line fails here and counts as damage.
        const auto sum = line.size() > 34 ? Checksum::fromHex(line.substr(0, 32)) : std::nullopt;
        if (!sum || line.substr(32, 2) != "  ")
            throw BadManifest("The checksum list is damaged" + where + ".");
        const auto path = escapedLine ? unescaped(line.substr(34)) : std::optional(std::string(line.substr(34)));
        if (!path)
            throw BadManifest("The checksum list is damaged" + where + ".");
        // Checked after unescaping, so that the rule applies to the real name and not to its
        // written form.
        if (!isListablePath(*path))
            throw BadManifest("The checksum list names a file outside its backup" + where + ".");
        if (!entries.emplace(*path, *sum).second)
            throw BadManifest("The checksum list names a file twice" + where + ".");
    }
    return entries;
}

std::optional<Entries> read(const fs::path &path)
{
    std::error_code error;
    if (!fs::exists(path, error))
        return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error)
        throw std::system_error(error, "read " + fileops::toUtf8(path));
    // Tested before the buffer is allocated, so an oversized file costs no memory.
    if (size > maxManifestBytes)
        throw BadManifest("The checksum list is too large to be ours.");
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // A file that shrank since its size was taken gives a short read, which fails here instead of
    // leaving zero bytes at the end of the text.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size())))
        throw std::system_error(std::make_error_code(std::errc::io_error), "read " + fileops::toUtf8(path));
    return parse(text);
}

void write(const fs::path &path, const Entries &entries, const backup::FileSystem &files)
{
    backup::publishFile(files, path, format(entries));
}

std::optional<Entries> readFor(const fs::path &backup)
{
    std::error_code error;
    // A list can outlive its backup; without the folder it is not even opened.
    if (!fs::is_directory(backup, error))
        return std::nullopt;
    try {
        // Both BadManifest and std::system_error end in the handler below, so a caller cannot tell
        // an unusable list from an absent one except through the log.
        return read(manifestPathOf(backup));
    } catch (const std::exception &e) {
        logLine("Checksums of " + fileops::toUtf8(backup) + " not used: " + e.what());
        return std::nullopt;
    }
}

} // namespace kestrane::manifest
