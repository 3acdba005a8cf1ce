#include "core/progress_relay.h"

#include <QMetaObject>
#include <QPointer>

#include <memory>

namespace kestrane {

backup::ProgressSink relayProgress(
    QObject *receiver, std::function<void(const backup::CopyProgress &)> deliver, std::chrono::milliseconds gap)
{
    using Clock = std::chrono::steady_clock;
    // One copy calls its sink from one thread, so the time of the last hand-over needs no lock.
    auto last = std::make_shared<Clock::time_point>();
    QPointer<QObject> target(receiver);
    return [target, deliver = std::move(deliver), gap, last](const backup::CopyProgress &progress) {
        const Clock::time_point now = Clock::now();
        const bool isLast = progress.totalFiles != 0 && progress.files >= progress.totalFiles;
        if (!isLast && *last != Clock::time_point() && now - *last < gap)
            return;
        *last = now;
        QObject *receiver = target.data();
        if (!receiver)
            return;
        QMetaObject::invokeMethod(
            receiver, [deliver, progress] { deliver(progress); }, Qt::QueuedConnection);
    };
}

} // namespace kestrane
