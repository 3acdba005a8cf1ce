#pragma once

#include <QByteArray>
#include <QString>

namespace kestrane {

class IniDocument;

// Where copies also go off the PC: an rclone remote the player's rclone already knows, and a
// folder there. Kestrane keeps no password or token: rclone's own configuration holds them.
struct SecondPlaceSettings {
    bool enabled = false;
    QString remote; // as `rclone listremotes` names it, with its colon: "onedrive:"
    QString folder; // inside the remote: "Kestrane"; empty means its top

    // Nothing chosen: the settings file holds no section for it.
    bool isDefault() const { return !enabled && remote.isEmpty() && folder.isEmpty(); }
    // "onedrive:Kestrane", as rclone takes it and the player reads it.
    QString target() const;
    bool operator==(const SecondPlaceSettings &) const = default;
};

namespace secondplace {

// A section of its own after [Paths], so that a settings file without it is read as before.
inline constexpr const char *section = "SecondPlace";

SecondPlaceSettings read(const IniDocument &doc);
// The section's lines, to follow the [Paths] section; empty for the default settings, so
// that a player who never sets it up keeps the file byte for byte.
QByteArray sectionText(const SecondPlaceSettings &settings);

} // namespace secondplace
} // namespace kestrane
