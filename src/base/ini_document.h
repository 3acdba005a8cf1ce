#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // Lookups by name go through hash maps, so that reading a file is linear in its size.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view> {}(s); }
    };
    using NameIndex = std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>>;

    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        NameIndex positions; // key -> index in entries

        void set(std::string key, std::string value);
        const std::string *get(std::string_view key) const;
    };

    static bool isDefaultName(std::string_view name);
    Section *find(std::string_view name);
    const Section *find(std::string_view name) const;
    Section &append(std::string name);

    Section m_default;
    std::vector<Section> m_sections;
    NameIndex m_sectionPositions; // name -> index in m_sections
};

} // namespace kestrane
