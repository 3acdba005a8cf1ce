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
    for (Section &section : m_sections) {
        if (section.name == name)
            return &section;
    }
    return nullptr;
}

const IniDocument::Section *IniDocument::find(std::string_view name) const
{
    return const_cast<IniDocument *>(this)->find(name);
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
        if (startsWithWhitespace(line) && !assembled.empty())
            assembled.back() += content;
        else
            assembled.emplace_back(content);
    }

    IniDocument doc;
    Section *current = &doc.m_default;
    for (const std::string &line : assembled) {
        if (auto name = headerName(line)) {
            if (isDefaultName(*name))
                throw IniParseError("ValueError");
            if (doc.find(*name))
                throw IniParseError("DuplicateSectionError");
            doc.m_sections.push_back(Section { std::move(*name), {} });
            current = &doc.m_sections.back();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            throw IniParseError("Unrecognized line: \"" + line + "\"");
        std::string key(text::trim(std::string_view(line).substr(0, eq)));
        std::string value(text::trim(std::string_view(line).substr(eq + 1)));
        bool replaced = false;
        for (auto &entry : current->entries) {
            if (entry.first == key) {
                entry.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            current->entries.emplace_back(std::move(key), std::move(value));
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
    m_sections.push_back(Section { std::move(name), {} });
}

std::optional<std::string> IniDocument::value(std::string_view section, std::string_view key) const
{
    const Section *s = find(section);
    if (!s)
        return std::nullopt;
    for (const auto &entry : s->entries) {
        if (entry.first == key)
            return entry.second;
    }
    return std::nullopt;
}

void IniDocument::setValue(std::string_view section, std::string key, std::string value)
{
    Section *s = find(section);
    if (!s)
        throw std::invalid_argument("No section: " + std::string(section));
    for (auto &entry : s->entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    s->entries.emplace_back(std::move(key), std::move(value));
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
    writeEntries(out, m_default);
    for (const Section &section : m_sections) {
        out += "[" + section.name + "]\n";
        writeEntries(out, section);
    }
    return out;
}

} // namespace kestrane
