/*
 * Reads INI lines into sections of ordered entries and writes them back as text, without the
 * comments. Parsing first joins continuation lines, then puts each entry into the section opened
 * last, beginning with the default one. Sections and entries are only ever appended, which keeps
 * the positions stored in the hash maps valid.
 */
#include "base/ini_document.h"

#include "base/text_rules.h"

namespace kestrane {
namespace {

bool startsWithWhitespace(std::string_view line)
{
    return text::whitespaceLengthAt(line, 0) > 0;
}

// "^\s*\[(.*\S.*)]\s*$": the name lies between the first "[" and the last "]".
std::optional<std::string> headerName(std::string_view line)
{
    const std::string_view rest = text::trim(line);
    // The size test also guards front() and back() against an empty line. "[a]b]" yields the name
    // "a]b".
    if (rest.size() < 2 || rest.front() != '[' || rest.back() != ']')
        return std::nullopt;
    const std::string_view inner = rest.substr(1, rest.size() - 2);
    if (text::isBlank(inner))
        return std::nullopt;
    return std::string(text::trim(inner));
}

} // namespace

bool IniDocument::isDefaultName(std::string_view name)
{
    return text::toLowerAscii(name) == "default";
}

IniDocument::Section *IniDocument::find(std::string_view name)
{
    if (isDefaultName(name))
        return &m_default;
    const auto it = m_sectionPositions.find(name);
    return it == m_sectionPositions.end() ? nullptr : &m_sections[it->second];
}

const IniDocument::Section *IniDocument::find(std::string_view name) const
{
    // Casting const away is sound here because the other overload only reads.
    return const_cast<IniDocument *>(this)->find(name);
}

IniDocument::Section &IniDocument::append(std::string name)
{
    // The size before the push is the new section's position, and the name is copied here before
    // it is moved below. Callers rule out duplicates first, since emplace would keep the old
    // position. The returned reference lasts only until the next append, which may move the
    // sections.
    m_sectionPositions.emplace(name, m_sections.size());
    m_sections.push_back(Section { std::move(name), {}, {} });
    return m_sections.back();
}

void IniDocument::Section::set(std::string key, std::string value)
{
    // try_emplace copies the key, so it can still be moved into entries. A repeated key keeps its
    // first place and takes the new value: a=1, b=2, a=3 leaves a=3, b=2.
    const auto [it, added] = positions.try_emplace(key, entries.size());
    if (added)
        entries.emplace_back(std::move(key), std::move(value));
    else
        entries[it->second].second = std::move(value);
}

const std::string *IniDocument::Section::get(std::string_view key) const
{
    const auto it = positions.find(key);
    return it == positions.end() ? nullptr : &entries[it->second].second;
}

IniDocument IniDocument::parse(const std::vector<std::string> &lines)
{
    // Blank and comment lines go first, then continuation lines are joined.
    std::vector<std::string> assembled;
    for (const std::string &line : lines) {
        if (text::isBlank(line))
            continue;
        const std::string_view content = text::trimLeft(line);
        if (content.front() == ';' || content.front() == '#')
            continue;
        // The indentation is dropped and nothing is put in its place: "key = a" followed by "  b"
        // becomes "key = ab". An indented first line has nothing to join and stands alone.
        if (startsWithWhitespace(line) && !assembled.empty())
            assembled.back() += content;
        else
            assembled.emplace_back(content);
    }

    IniDocument doc;
    Section *current = &doc.m_default;
    for (const std::string &line : assembled) {
        // Headers are tested before "=", so "[a=b]" opens a section. "[ ]" is no header and,
        // lacking "=", is rejected below.
        if (auto name = headerName(line)) {
            if (isDefaultName(*name))
                throw IniParseError("ValueError");
            if (doc.find(*name))
                throw IniParseError("DuplicateSectionError");
            current = &doc.append(std::move(*name));
            continue;
        }
        const std::size_t eq = line.find('=');
        // The first "=" splits the line, so "a = b = c" gives a the value "b = c". Leading
        // whitespace is already gone, so an empty key shows as "=" at position 0.
        if (eq == std::string::npos || eq == 0)
            throw IniParseError("Unrecognized line: \"" + line + "\"");
        std::string key(text::trim(std::string_view(line).substr(0, eq)));
        std::string value(text::trim(std::string_view(line).substr(eq + 1)));
        current->set(std::move(key), std::move(value));
    }
    return doc;
}

bool IniDocument::hasSection(std::string_view name) const
{
    return find(name) != nullptr;
}

void IniDocument::addSection(std::string name)
{
    if (isDefaultName(name))
        throw IniParseError("ValueError");
    if (find(name))
        throw IniParseError("DuplicateSectionError");
    append(std::move(name));
}

std::optional<std::string> IniDocument::value(std::string_view section, std::string_view key) const
{
    const Section *s = find(section);
    // A missing section and a missing key both give nullopt, while a key set to nothing gives an
    // empty string.
    const std::string *found = s ? s->get(key) : nullptr;
    return found ? std::optional<std::string>(*found) : std::nullopt;
}

void IniDocument::setValue(std::string_view section, std::string key, std::string value)
{
    Section *s = find(section);
    if (!s)
        throw std::invalid_argument("No section: " + std::string(section));
    s->set(std::move(key), std::move(value));
}

std::string IniDocument::serialize() const
{
    const auto writeEntries = [](std::string &out, const Section &section) {
        for (std::size_t i = 0; i < section.entries.size(); ++i) {
            if (i > 0)
                out += '\n';
            out += section.entries[i].first + " = " + section.entries[i].second;
        }
        out += '\n';
    };
    std::string out;
    // The default section goes first and without a header, because parse assigns entries before
    // the first header to it and rejects a header with its name.
    writeEntries(out, m_default);
    for (const Section &section : m_sections) {
        out += "[" + section.name + "]\n";
        writeEntries(out, section);
    }
    return out;
}

} // namespace kestrane
