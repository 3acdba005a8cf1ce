#pragma once

// Helpers shared by the mirror history and its records; not for callers outside src/base.

#include "base/file_system.h"
#include "base/store_internal.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::backup {

namespace fs = std::filesystem;

struct Snapshot {
    std::time_t named; // the time in its name: when that mirror was made
    std::time_t kept; // when the history kept it, from its record
    fs::path path;
};

// The record of a snapshot: the files it holds that `against` (the next newer snapshot, or
// current-save for the newest) does not share. Each file only the history holds is listed
// once, by the newest snapshot that holds it, so these lists add up to what the history alone
// costs, and thinning reads them instead of walking every snapshot again.
struct OwnRecord {
    std::string against;
    std::vector<HistoryFile> files;
    std::uint64_t bytes() const
    {
        std::uint64_t total = 0;
        for (const HistoryFile &file : files)
            total += file.size;
        return total;
    }
};

fs::path besideSnapshot(const fs::path &snapshot, std::string_view suffix);
std::vector<Snapshot> listSnapshots(const fs::path &history, const FileSystem &files);
fs::path ownRecordPath(const fs::path &snapshot);
std::optional<OwnRecord> readOwnRecord(const fs::path &snapshot);
void writeOwnRecord(const fs::path &snapshot, const OwnRecord &record, const FileSystem &files);
bool sameFile(const fs::path &a, const fs::path &b);
OwnRecord measureOwn(const fs::path &snapshot, const fs::path &neighbour, const std::string &againstName);
void keepRecordedOrder(
    const fs::path &snapshot, const std::vector<Snapshot> &others, std::time_t keptAt, const FileSystem &files);
std::string nameOf(const fs::path &path);
bool hasDamageMark(const fs::path &snapshot);
fs::path folderPath(const std::string &folder);

} // namespace kestrane::backup
