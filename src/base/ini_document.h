#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrane {

// The parse error's text is the one reported to the debug log:
// "Unrecognized line: \"...\"", "DuplicateSectionError" or "ValueError".
class IniParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An INI document with an implicit default section, sections in the order added and
// keys in the order first set. Names and keys compare case-sensitively; only "default"
// in any letter case designates the implicit section.
class IniDocument {
public:
    static IniDocument parse(const std::vector<std::string> &lines);

    bool hasSection(std::string_view name) const;
    void addSection(std::string name);
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    // Throws std::invalid_argument when the section does not exist.
    void setValue(std::string_view section, std::string key, std::string value);

    std::string serialize() const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
    };

    static bool isDefaultName(std::string_view name);
    Section *find(std::string_view name);
    const Section *find(std::string_view name) const;

    Section m_default;
    std::vector<Section> m_sections;
};

} // namespace kestrane
