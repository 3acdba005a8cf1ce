#pragma once

#include <functional>
#include <string>

namespace kestrane {

// The debug output. Qt-free code writes here; the application routes it to qDebug()
// and tests capture it. Safe to call from worker threads.
using LogSink = std::function<void(const std::string &line)>;

void setLogSink(LogSink sink);
void logLine(const std::string &line);

} // namespace kestrane
