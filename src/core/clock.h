#pragma once

#include <QDateTime>

#include <functional>

namespace kestrane {

// The local wall clock, replaceable in tests.
using Clock = std::function<QDateTime()>;

inline Clock systemClock()
{
    return [] { return QDateTime::currentDateTime(); };
}

} // namespace kestrane
