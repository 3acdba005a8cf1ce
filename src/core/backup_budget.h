#pragma once

#include "base/keep_policy.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane {

// What each kind of backup takes on the drive, a file shared by hard links counted once (by
// the first kind that holds it, in this order), and what the keep policy removes next.
struct DriveBudget {
    std::uint64_t launch = 0;
    std::uint64_t manual = 0;
    std::uint64_t safety = 0; // before-restore
    std::uint64_t history = 0; // the mirror and its history
    std::vector<std::string> next; // launch copies the next launch copy pushes out, oldest first
};

// Walks every backup under `backupFolder`; blocking, for a worker. `now` is "YYYYMMDD_HHMMSS".
DriveBudget measureBudget(const std::string &backupFolder, const backup::KeepPolicy &policy, const std::string &now);

} // namespace kestrane
