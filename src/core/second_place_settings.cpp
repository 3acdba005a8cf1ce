/*
 * Converts the second place's settings from and to their section of the settings file, and joins
 * them into the path given to rclone. Reading and writing share three key names, which must change
 * together or a saved value is not found again.
 */
#include "core/second_place_settings.h"

#include "base/ini_document.h"

namespace kestrane {

QString SecondPlaceSettings::target() const
{
    // Slashes at both ends go: "onedrive:" with "/Kestrane/" gives "onedrive:Kestrane", and a
    // folder of slashes alone gives "onedrive:".
    QString folderPart = folder;
    while (folderPart.startsWith(QLatin1Char('/')))
        folderPart.remove(0, 1);
    while (folderPart.endsWith(QLatin1Char('/')))
        folderPart.chop(1);
    return remote + folderPart;
}

namespace secondplace {

SecondPlaceSettings read(const IniDocument &doc)
{
    SecondPlaceSettings settings;
    const auto text = [&](const char *key) {
        const auto value = doc.value(section, key);
        return value ? QString::fromStdString(*value) : QString();
    };
    // A missing key reads as empty text, hence off; "True" counts as on.
    settings.enabled = text("Enabled").toLower() == QLatin1String("true");
    settings.remote = text("Remote");
    settings.folder = text("Folder");
    return settings;
}

QByteArray sectionText(const SecondPlaceSettings &settings)
{
    // Switched off with a remote still chosen is not the default, so that choice is written and
    // kept.
    if (settings.isDefault())
        return {};
    IniDocument doc;
    doc.addSection(section);
    doc.setValue(section, "Enabled", settings.enabled ? "true" : "false");
    doc.setValue(section, "Remote", settings.remote.toStdString());
    doc.setValue(section, "Folder", settings.folder.toStdString());
    // The document's own (empty) default section starts its text with a line break.
    QByteArray text = QByteArray::fromStdString(doc.serialize());
    if (text.startsWith('\n'))
        text.remove(0, 1);
    return text;
}

} // namespace secondplace
} // namespace kestrane
