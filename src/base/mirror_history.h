#pragma once

#include "base/file_system.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kestrane::backup {

// The age rule alone: of snapshots counted at the given times (oldest first, as the history
// keeps them), the indexes that go as of `now`. All of the last 2 hours stay, then the newest
// of each clock hour of the last 24 hours; a time after `now` counts as now; the newest
// snapshot always stays.
std::vector<std::size_t> historyToRemove(const std::vector<std::time_t> &counted, std::time_t now);

// Thins out the snapshots under historyFolder as of `now` ("YYYYMMDD_HHMMSS"): all of the
// last 2 hours are kept, then the newest of each hour of the last 24 hours; older ones go,
// oldest first. A snapshot named after `now` (the clock was set back) counts as taken now.
// Then, oldest first by the time the history recorded for each (the folder's write time,
// which a kept snapshot never sets back), until the bytes that only the history holds (files
// not shared with `mirror`) are at most capBytes and the drive keeps `keepFree` bytes free;
// the newest snapshot always stays. Each snapshot is renamed to a work name before it is
// removed, so a kill never leaves a partial snapshot under a final name. Returns the
// snapshots removed. Caller holds the lock.
std::vector<std::string> pruneHistory(const std::string &historyFolder, const std::string &mirror,
    const std::string &now, std::uint64_t capBytes, std::uint64_t keepFree,
    const FileSystem &files = nativeFileSystem());
// Removes the oldest snapshot under historyFolder, in the cap's order, never the newest:
// for CopyOptions::makeRoom. False when there was nothing to remove.
bool removeOldestSnapshot(const std::string &historyFolder, const FileSystem &files = nativeFileSystem());

} // namespace kestrane::backup
