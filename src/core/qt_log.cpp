/*
 * Forwards the base layer's log lines to qDebug(), without quotes or escapes.
 */
#include "core/qt_log.h"

#include "base/debug_log.h"

#include <QDebug>

namespace kestrane {

void installQtLogSink()
{
    setLogSink([](const std::string &line) { qDebug().noquote() << QString::fromStdString(line); });
}

} // namespace kestrane
