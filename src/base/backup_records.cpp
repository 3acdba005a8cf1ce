#include "base/backup_records.h"

#include "base/debug_log.h"
#include "base/file_ops.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

namespace kestrane::backup {
namespace fs = std::filesystem;

namespace {

struct Entry {
    std::int64_t folderTime = 0;
    BackupRecord record;
};

using Catalog = std::map<std::string, Entry>;

// Listings ask once per backup; the file is read again only when it has changed.
struct Cache {
    std::mutex mutex;
    // Keyed by the catalog's path; valid while its time and size are those read.
    std::map<std::string, std::pair<std::pair<std::int64_t, std::uintmax_t>, Catalog>> byFolder;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

fs::path catalogPath(const std::string &backupFolder)
{
    return fileops::fromUtf8(backupFolder) / catalogFileName;
}

std::optional<std::int64_t> writeTime(const fs::path &path)
{
    std::error_code error;
    const auto time = fs::last_write_time(path, error);
    if (error)
        return std::nullopt;
    return static_cast<std::int64_t>(time.time_since_epoch().count());
}

// The copy's path relative to the backup folder, with "/": the key of its record.
std::string keyOf(const std::string &backupFolder, const std::string &copy)
{
    const fs::path relative = fs::absolute(fileops::fromUtf8(copy))
                                  .lexically_normal()
                                  .lexically_relative(fs::absolute(fileops::fromUtf8(backupFolder)).lexically_normal());
    return fileops::toUtf8(relative.generic_u8string());
}

Catalog readCatalog(const fs::path &path)
{
    Catalog catalog;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, time, files, bytes, stamp;
        if (!std::getline(fields, key, '\t') || !std::getline(fields, time, '\t') || !std::getline(fields, files, '\t')
            || !std::getline(fields, bytes, '\t') || !std::getline(fields, stamp, '\t'))
            continue; // a torn or foreign line costs only a walk
        try {
            catalog[key] = { std::stoll(time), { std::stoull(files), std::stoull(bytes), stamp } };
        } catch (const std::exception &) {
        }
    }
    return catalog;
}

std::pair<std::int64_t, std::uintmax_t> versionOf(const fs::path &path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return { writeTime(path).value_or(0), error ? 0 : size };
}

const Catalog &cachedCatalog(const std::string &backupFolder, Cache &c)
{
    const fs::path path = catalogPath(backupFolder);
    const auto version = versionOf(path);
    auto &slot = c.byFolder[fileops::toUtf8(fs::absolute(path))];
    if (slot.first != version || version.first == 0)
        slot = { version, readCatalog(path) };
    return slot.second;
}

// Writes the whole catalog under a work name and renames it into place, so a kill leaves
// the old catalog or the new one. Records of backups that are gone are dropped.
void writeCatalog(const std::string &backupFolder, Catalog &catalog)
{
    const fs::path root = fileops::fromUtf8(backupFolder);
    for (auto it = catalog.begin(); it != catalog.end();) {
        std::error_code error;
        it = fs::is_directory(root / fileops::fromUtf8(it->first), error) ? std::next(it) : catalog.erase(it);
    }
    const fs::path path = catalogPath(backupFolder);
    const fs::path work = fileops::fromUtf8(fileops::toUtf8(path) + ".incomplete");
    {
        std::ofstream out(work, std::ios::binary | std::ios::trunc);
        for (const auto &[key, entry] : catalog)
            out << key << '\t' << entry.folderTime << '\t' << entry.record.files << '\t' << entry.record.bytes << '\t'
                << entry.record.timestamp << "\t\n";
        out.flush();
        if (!out)
            throw std::system_error(std::make_error_code(std::errc::io_error), "write " + fileops::toUtf8(work));
    }
    fileops::rename(work, path);
}

void update(const std::string &backupFolder, const std::string &copy, const std::optional<BackupRecord> &record)
{
    try {
        std::lock_guard lock(cache().mutex);
        Catalog catalog = cachedCatalog(backupFolder, cache());
        const std::string key = keyOf(backupFolder, copy);
        if (record) {
            const auto time = writeTime(fileops::fromUtf8(copy));
            if (!time)
                return;
            catalog[key] = { *time, *record };
        } else if (!catalog.erase(key)) {
            return;
        }
        writeCatalog(backupFolder, catalog);
        // Two writes within one tick of the file system's clock look alike: keep our own.
        const fs::path path = catalogPath(backupFolder);
        cache().byFolder[fileops::toUtf8(fs::absolute(path))] = { versionOf(path), std::move(catalog) };
    } catch (const std::exception &error) {
        logLine(std::string("Could not update the backup catalog: ") + error.what());
    }
}

} // namespace

void recordBackup(const std::string &backupFolder, const std::string &copy, const BackupRecord &record)
{
    update(backupFolder, copy, record);
}

void forgetBackup(const std::string &backupFolder, const std::string &copy)
{
    update(backupFolder, copy, std::nullopt);
}

std::optional<BackupRecord> recordedBackup(const std::string &backupFolder, const std::string &copy)
{
    std::lock_guard lock(cache().mutex);
    const Catalog &catalog = cachedCatalog(backupFolder, cache());
    const auto it = catalog.find(keyOf(backupFolder, copy));
    if (it == catalog.end())
        return std::nullopt;
    if (writeTime(fileops::fromUtf8(copy)) != it->second.folderTime)
        return std::nullopt; // changed since: walk it
    return it->second.record;
}

} // namespace kestrane::backup
