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

std::string localTimestamp(std::time_t moment)
{
    std::tm local {};
#ifdef _WIN32
    localtime_s(&local, &moment);
#else
    localtime_r(&moment, &local);
#endif
    // std::tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 starts the text
    // with 202401.
    return formatTimestamp(
        { local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec });
}

std::optional<std::time_t> timeOfStamp(const std::string &stamp)
{
    std::tm local {};
    if (std::sscanf(stamp.c_str(), "%4d%2d%2d_%2d%2d%2d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
            &local.tm_min, &local.tm_sec)
        != 6)
        return std::nullopt;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const std::time_t t = std::mktime(&local);
    if (t == std::time_t(-1))
        return std::nullopt;
    return t;
}

} // namespace kestrane
