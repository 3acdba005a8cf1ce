/*
 * Decides which copies a policy removes, working only on times and indexes and never touching a
 * file. keepPolicyToRemove sorts the copies into series by kind, applyRule marks in a shared flag
 * vector what each series lets go, and the flags are read back as ascending indexes. timeFromStamp
 * turns a copy's name into seconds on that same scale, so days and weeks come from plain division.
 */
#include "base/keep_policy.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace kestrane::backup {
namespace {

constexpr std::time_t day = 24 * 3600;

std::time_t floorDiv(std::time_t a, std::time_t b)
{
    // Built-in division rounds toward zero, which would put the last day before 1970 in day 0;
    // here -1 divided by 86400 gives -1.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// 1970-01-01 was a Thursday: three days on, weeks begin on Mondays.
std::time_t weekOf(std::time_t t)
{
    // Sunday 1970-01-04 is day 3, and (3 + 3) / 7 is week 0; Monday is day 4 and starts week 1.
    return floorDiv(floorDiv(t, day) + 3, 7);
}

// `series` holds indexes into `copies`, oldest made first; marks those the rule lets go.
void applyRule(const std::vector<CopyTime> &copies, const std::vector<std::size_t> &series, const KeepRule &rule,
    std::vector<bool> &removed)
{
    const std::size_t last = std::size_t(std::max(1, rule.last));
    std::set<std::time_t> days;
    std::set<std::time_t> weeks;
    std::size_t seen = 0;
    // Going from newest to oldest means the first copy met of a day or week is its newest, the one
    // that stays.
    for (auto it = series.rbegin(); it != series.rend(); ++it, ++seen) {
        const std::time_t t = copies[*it].time;
        bool keep = seen < last;
        // A copy already kept by `last` still takes up its day and its week. With last 1 and daily
        // 2, the newest copy uses one of the two days.
        if (const std::time_t d = floorDiv(t, day);
            !days.count(d) && days.size() < std::size_t(std::max(0, rule.daily))) {
            days.insert(d);
            keep = true;
        }
        if (const std::time_t w = weekOf(t); !weeks.count(w) && weeks.size() < std::size_t(std::max(0, rule.weekly))) {
            weeks.insert(w);
            keep = true;
        }
        if (!keep)
            removed[*it] = true;
    }
}

} // namespace

std::vector<std::size_t> keepPolicyToRemove(
    const std::vector<CopyTime> &copies, std::time_t now, const KeepPolicy &policy)
{
    std::vector<std::size_t> launch;
    std::vector<std::size_t> manual;
    std::vector<std::size_t> oldSafety;
    // The size is no valid index, so it stands for no safety copy found.
    std::size_t newestSafety = copies.size();
    for (std::size_t i = 0; i < copies.size(); ++i) {
        switch (copies[i].kind) {
        case PolicyKind::Launch:
            launch.push_back(i);
            break;
        case PolicyKind::Manual:
            manual.push_back(i);
            break;
        case PolicyKind::Safety:
            newestSafety = i;
            // A time after now (the clock was set back since) counts as now: young.
            if (now - std::min(copies[i].time, now) >= safetyDays * day)
                oldSafety.push_back(i);
            break;
        }
    }
    std::vector<bool> removed(copies.size(), false);
    if (policy.launch) {
        applyRule(copies, launch, *policy.launch, removed);
        applyRule(copies, oldSafety, *policy.launch, removed);
    }
    if (policy.manual)
        applyRule(copies, manual, *policy.manual, removed);
    // The newest safety copy is the one a player turns to after a restore gone wrong.
    if (newestSafety < copies.size())
        removed[newestSafety] = false;
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < removed.size(); ++i)
        if (removed[i])
            out.push_back(i);
    return out;
}

std::optional<std::time_t> timeFromStamp(const std::string &stamp)
{
    int year = 0, month = 0, dayOfMonth = 0, hour = 0, minute = 0, second = 0;
    if (stamp.size() != 15 || stamp[8] != '_')
        return std::nullopt;
    for (std::size_t i = 0; i < stamp.size(); ++i)
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9'))
            return std::nullopt;
    if (std::sscanf(stamp.c_str(), "%4d%2d%2d_%2d%2d%2d", &year, &month, &dayOfMonth, &hour, &minute, &second) != 6)
        return std::nullopt;
    if (month < 1 || month > 12 || dayOfMonth < 1 || dayOfMonth > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    // Days from the civil date (Howard Hinnant's algorithm): no time zone, no mktime.
    const int y = year - (month <= 2 ? 1 : 0);
    // Years are counted from March, so a leap day falls at the end of its year. An era is 400
    // years, or 146097 days, and 719468 is the number of days from 0000-03-01 to 1970-01-01.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = y - era * 400;
    const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + dayOfMonth - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const std::time_t days = std::time_t(era) * 146097 + doe - 719468;
    return days * day + hour * 3600 + minute * 60 + second;
}

} // namespace kestrane::backup
