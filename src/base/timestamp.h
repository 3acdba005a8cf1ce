#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace kestrane {

// A local wall-clock date and time, read to the second.
struct LocalDateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// "YYYYMMDD_HHMMSS": the year unpadded, every other field two digits. Backup folder names
// start with it, so for four-digit years they sort chronologically as text.
std::string formatTimestamp(const LocalDateTime &time);

// The timestamp text of a moment, in local time.
std::string localTimestamp(std::time_t moment);
// The moment a timestamp text names, read as local time; none for text of another shape.
std::optional<std::time_t> timeOfStamp(const std::string &stamp);

} // namespace kestrane
