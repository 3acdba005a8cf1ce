#pragma once

#include <QString>

#include <string>

namespace kestrane {

// Routes the Qt-free layer's debug lines to qDebug(), so that one handler sees them all.
void installQtLogSink();

inline std::string toUtf8(const QString &s)
{
    return s.toStdString();
}

inline QString fromUtf8(const std::string &s)
{
    return QString::fromStdString(s);
}

} // namespace kestrane
