#include "base/timestamp.h"

#include <cstdio>

namespace kestrane {

std::string formatTimestamp(const LocalDateTime &time)
{
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%d%02d%02d_%02d%02d%02d", time.year, time.month, time.day,
        time.hour, time.minute, time.second);
    return std::string(text, static_cast<std::size_t>(length));
}

} // namespace kestrane
