#pragma once

#include "base/keep_policy.h"
#include "core/second_place_settings.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrane {

// The five settings as the INI file holds them; a value the file does not give is absent.
struct ConfigValues {
    std::optional<QString> gameExecutablePath;
    std::optional<QString> saveDirectory;
    std::optional<QString> backupDirectory;
    std::optional<qint64> backupIntervalMinutes;
    bool backupOnLaunch = true;
    // Section Keep, after Paths; absent (the default) keeps every copy.
    backup::KeepPolicy keep;
    SecondPlaceSettings secondPlace;

    bool operator==(const ConfigValues &) const = default;
};

// Reading and writing kestrane_config.ini. Failures are std::runtime_error with a reason
// fit for the debug log or the user.
namespace configfile {

// A settings file is a few hundred bytes; anything larger is not ours, and refusing it
// keeps the start fast whatever lies there.
constexpr qint64 maxSize = 1024 * 1024;

// The values in the file's bytes. Throws "file too large", "The file is not valid UTF-8"
// or the parse error.
ConfigValues parse(QByteArrayView bytes);

// The largest count a keep rule may hold; a larger one, or one that does not parse, leaves
// that kind keeping every copy.
constexpr int maxKeepCount = 100000;

// The whole file for these values: an empty line, [Paths] and five entries; then, only for
// a policy that removes copies, [Keep] with three entries for each kind that has a rule.
QByteArray serialize(const QString &gameExecutablePath, const QString &saveDirectory, const QString &backupDirectory,
    qint64 backupIntervalMinutes, bool backupOnLaunch, const backup::KeepPolicy &keep = {});

ConfigValues read(const QString &path);

// Replaces the file, or creates it, through a temporary file beside it that is renamed
// over it only when every byte was written: a failure leaves the old file untouched and
// throws "Could not write <path>: <reason>".
void write(const QString &path, const QByteArray &bytes);

} // namespace configfile
} // namespace kestrane
