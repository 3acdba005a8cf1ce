#pragma once

// Which timestamped copies a keep policy lets go. A pure rule of copy times and now, so that
// it can be read, tested and shown before anything is removed.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace kestrane::backup {

// What one kind of copy keeps: the newest `last` copies, the newest copy of each of the
// last `daily` days on which copies were made, and of each of the last `weekly` weeks (from
// Monday) that have copies. A copy any of the three keeps stays. Days and weeks are counted
// where copies exist, never back from today: a clock moved forward, or a month without
// play, makes nothing old at once. The newest copy always stays, whatever `last` says.
struct KeepRule {
    int last = 10;
    int daily = 30;
    int weekly = 52;
    bool operator==(const KeepRule &) const = default;
};

// No rule for a kind keeps every copy of it, as Kestrane always has. Manual copies have a
// rule only when the player chose one for them. Safety copies (the saves a restore replaced)
// stay for safetyDays, then follow the launch rule among themselves.
struct KeepPolicy {
    std::optional<KeepRule> launch;
    std::optional<KeepRule> manual;
    bool keepsEverything() const { return !launch && !manual; }
    bool operator==(const KeepPolicy &) const = default;
};

inline constexpr int safetyDays = 30;

enum class PolicyKind { Launch, Manual, Safety };

struct CopyTime {
    PolicyKind kind;
    // The copy's local date and time (its name's clock) as seconds counted as if UTC:
    // timeFromStamp() of its name. Days and weeks are the player's calendar ones.
    std::time_t time;
};

// Of `copies`, given in the order they were made (oldest first; the last of a kind is its
// newest, whatever its time says), the indexes that the policy removes as of `now` (on the
// same clock as the times), in ascending order.
std::vector<std::size_t> keepPolicyToRemove(
    const std::vector<CopyTime> &copies, std::time_t now, const KeepPolicy &policy);

// "YYYYMMDD_HHMMSS" as seconds counted as if UTC; none when it is no such text.
std::optional<std::time_t> timeFromStamp(const std::string &stamp);

} // namespace kestrane::backup
