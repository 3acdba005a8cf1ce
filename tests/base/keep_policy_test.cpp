// The keep policy as a function of copy times and now: which launch, manual and safety
// copies it lets go, and that a clock moved either way never takes more than its counts.

#include "base/keep_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kestrane::backup;

namespace {

constexpr std::time_t hour = 3600;
constexpr std::time_t day = 24 * hour;

// A copy `daysAgo` days before `now`.
struct Copy {
    PolicyKind kind;
    double daysAgo;
};

std::vector<Copy> every(PolicyKind kind, double fromDaysAgo, double stepDays, int count)
{
    std::vector<Copy> copies;
    for (int i = 0; i < count; ++i)
        copies.push_back({ kind, fromDaysAgo - i * stepDays });
    return copies;
}

std::vector<Copy> join(std::vector<Copy> a, const std::vector<Copy> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(KeepPolicy, WhichCopiesGoAsAFunctionOfTimesAndNow)
{
    // Noon on a Wednesday, so that days and weeks do not depend on the hour of the run.
    const std::time_t now = *timeFromStamp("20250115_120000");
    const KeepRule few { 2, 0, 0 };
    const KeepRule lastAndDays { 2, 3, 0 };
    const KeepRule usual { 10, 30, 52 };
    struct Case {
        const char *name;
        KeepPolicy policy;
        std::vector<Copy> copies; // in the order made
        std::vector<std::size_t> removed;
    };
    const Case cases[] = {
        { "the default keeps everything", {}, every(PolicyKind::Launch, 400, 1, 400), {} },
        { "no copies", { usual, usual }, {}, {} },
        { "the last n stay", { few, {} }, every(PolicyKind::Launch, 0.5, 0.1, 5), { 0, 1, 2 } },
        { "the newest stays even with a count of 0", { KeepRule { 0, 0, 0 }, {} }, every(PolicyKind::Launch, 3, 1, 3),
            { 0, 1 } },
        { "then the newest of each of the last days with copies", { lastAndDays, {} },
            // Two copies a day for five days, a day apart: the last two, then the newest of
            // the three newest days (the first of which the last two cover).
            join(join(join(join(every(PolicyKind::Launch, 4.3, 0.1, 2), every(PolicyKind::Launch, 3.3, 0.1, 2)),
                          every(PolicyKind::Launch, 2.3, 0.1, 2)),
                     every(PolicyKind::Launch, 1.3, 0.1, 2)),
                every(PolicyKind::Launch, 0.3, 0.1, 2)),
            { 0, 1, 2, 3, 4, 6 } },
        { "then one a week", { KeepRule { 1, 0, 3 }, {} }, every(PolicyKind::Launch, 35, 7, 6), { 0, 1, 2 } },
        { "manual copies keep everything unless asked", { few, {} }, every(PolicyKind::Manual, 100, 10, 8), {} },
        { "a manual rule apart from the launch rule", { few, KeepRule { 3, 0, 0 } },
            join(every(PolicyKind::Launch, 5, 1, 4), every(PolicyKind::Manual, 5, 1, 4)), { 0, 1, 4 } },
        { "a safety copy stays for 30 days", { few, {} }, every(PolicyKind::Safety, 29, 1, 20), {} },
        { "then follows the launch rule among safety copies", { few, {} },
            join(every(PolicyKind::Safety, 40, 1, 5), every(PolicyKind::Safety, 10, 1, 2)), { 0, 1, 2 } },
        { "the newest safety copy stays however old", { few, {} }, every(PolicyKind::Safety, 400, 100, 4), { 0, 1 } },
        { "safety copies keep everything without a launch rule", { {}, few }, every(PolicyKind::Safety, 400, 10, 4),
            {} },
        // Players move the date for timed events: counts stay counts.
        { "a copy named a year ahead is one more day, no more", { lastAndDays, {} },
            join(every(PolicyKind::Launch, 2.5, 1, 3), { { PolicyKind::Launch, -365 } }), { 0 } },
        { "the copy made last is the newest, whatever its name says", { KeepRule { 1, 0, 0 }, {} },
            { { PolicyKind::Launch, 1 }, { PolicyKind::Launch, 0.5 }, { PolicyKind::Launch, 300 } }, { 0, 1 } },
        { "a year of daily play with the usual policy", { usual, {} }, every(PolicyKind::Launch, 364.5, 1, 365),
            // The 30 newest days (covering the last 10), then the newest copy of each week that
            // has copies, back to the 52nd such week (weeks begin on Mondays).
            [] {
                const std::time_t first = *timeFromStamp("20250115_120000") - std::time_t(364.5 * day);
                const auto week = [](std::time_t x) { return (x / day + 3) / 7; };
                std::vector<bool> kept(365, false);
                int weeks = 0;
                for (int i = 364; i >= 0; --i) {
                    const std::time_t t = first + std::time_t(i) * day;
                    const bool lastOfWeek = i == 364 || week(t) != week(t + day);
                    if (lastOfWeek && weeks < 52) {
                        ++weeks;
                        kept[std::size_t(i)] = true;
                    }
                    if (i >= 335)
                        kept[std::size_t(i)] = true;
                }
                std::vector<std::size_t> removed;
                for (std::size_t i = 0; i < kept.size(); ++i)
                    if (!kept[i])
                        removed.push_back(i);
                return removed;
            }() },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CopyTime> times;
        for (const Copy &copy : c.copies)
            times.push_back({ copy.kind, now - std::time_t(copy.daysAgo * day) });
        EXPECT_EQ(keepPolicyToRemove(times, now, c.policy), c.removed);
    }
}

TEST(KeepPolicy, AClockJumpForwardNeverTakesMoreThanTheCounts)
{
    const KeepRule rule { 10, 30, 52 };
    std::vector<CopyTime> copies;
    const std::time_t start = *timeFromStamp("20250101_080000");
    for (int i = 0; i < 60; ++i)
        copies.push_back({ PolicyKind::Launch, start + i * 6 * hour });
    const auto before = keepPolicyToRemove(copies, start + 60 * 6 * hour, { rule, {} });
    for (const std::time_t jump : { std::time_t(0), 40 * day, 3650 * day }) {
        SCOPED_TRACE(jump);
        EXPECT_EQ(keepPolicyToRemove(copies, start + 60 * 6 * hour + jump, { rule, {} }), before);
    }
}

TEST(KeepPolicy, TimesFromCopyNames)
{
    EXPECT_EQ(timeFromStamp("19700101_000000"), 0);
    EXPECT_EQ(timeFromStamp("20250314_093005"), 1741944605);
    EXPECT_EQ(timeFromStamp("20240229_235959"), 1709251199);
    for (const char *bad : { "", "20250314-093005", "2025031_0930055", "20251314_093005", "2025+314_093005",
             "20250314_093005_savefile" }) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(timeFromStamp(bad), std::nullopt);
    }
}
