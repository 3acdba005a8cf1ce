#pragma once

#include "base/backup_layout.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <string_view>

// What the second place's upload and its way back share.
namespace kestrane::secondplace {

inline QString latin(std::string_view text)
{
    return QString::fromLatin1(text.data(), qsizetype(text.size()));
}

// Kinds whose copies are final once counted; the mirror changes under its name.
inline bool isSentKind(const QString &kind)
{
    return kind == latin(backup::firstBootFolder) || kind == latin(backup::manualSaveFolder);
}

inline QString joinRemote(const QString &base, const QString &name)
{
    return base.endsWith(QLatin1Char(':')) || base.endsWith(QLatin1Char('/')) ? base + name
                                                                              : base + QLatin1Char('/') + name;
}

// Few retries inside rclone: a failed copy is tried again from the queue, and a server that
// is down must not hold the queue for minutes.
// The machine a copy's note `<name>.from` names; empty when it is no note of ours.
QString machineOfNote(const QByteArray &note);

inline const QStringList &commonFlags()
{
    static const QStringList flags { QStringLiteral("--retries"), QStringLiteral("1"),
        QStringLiteral("--low-level-retries"), QStringLiteral("2") };
    return flags;
}

} // namespace kestrane::secondplace
