#pragma once

#include <optional>
#include <string>
#include <vector>

// A timeline of process-list queries for tests of the game watch: when each query returns
// (seconds on the test's clock) and the list it gives (none: the query fails).
namespace kestrane::test {

inline const std::string listWithGame = "System\nsteam.exe\nForzaHorizon6.exe\nexplorer.exe\n";
inline const std::string listWithoutGame = "System\nsteam.exe\nexplorer.exe\n";

struct Query {
    double at;
    std::optional<std::string> list;
};

inline Query found(double at)
{
    return { at, listWithGame };
}
inline Query missing(double at)
{
    return { at, listWithoutGame };
}
inline Query fails(double at)
{
    return { at, std::nullopt };
}

inline std::vector<Query> every5s(double from, double to, Query (*make)(double))
{
    std::vector<Query> queries;
    for (double at = from; at <= to; at += 5)
        queries.push_back(make(at));
    return queries;
}

inline std::vector<Query> operator+(std::vector<Query> a, const std::vector<Query> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace kestrane::test
