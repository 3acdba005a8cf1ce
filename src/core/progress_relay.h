#pragma once

#include "base/backup_store.h"

#include <QObject>

#include <chrono>
#include <functional>

namespace kestrane {

// A progress sink for the copying thread that hands the figures to `deliver` on the thread
// of `receiver`, at most once per `gap` (and always the last file): a window that repaints at
// every file of a large save would cost more than the copy.
backup::ProgressSink relayProgress(QObject *receiver, std::function<void(const backup::CopyProgress &)> deliver,
    std::chrono::milliseconds gap = std::chrono::milliseconds(100));

} // namespace kestrane
