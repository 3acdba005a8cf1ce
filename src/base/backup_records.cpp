#include "base/backup_records.h"

#include "base/backup_store.h"

#include "base/debug_log.h"
#include "base/file_ops.h"

#include <algorithm>
#include <atomic>
#include <charconv>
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

template <typename Number> std::optional<Number> numberOf(const std::string &text)
{
    // Digits only (a leading "-" for a signed time): no spaces, no "+", no wrap-around.
    Number value {};
    const char *end = text.data() + text.size();
    if (text.empty() || text.size() > 20 || text[0] == '+')
        return std::nullopt;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// A key names a folder below the backup folder: relative, with "/", and never leaving it.
bool isValidKey(const std::string &key)
{
    if (key.empty() || key.size() > 512 || key.front() == '/' || key.back() == '/')
        return false;
    for (const char c : key) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == ':')
            return false;
    }
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find('/', start), key.size());
        const std::string part = key.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

// The timestamp of a copy's content: "<date digits>_<hhmmss>", nothing else (it becomes part
// of a folder name).
bool isValidStamp(const std::string &stamp)
{
    return stamp.size() <= 20 && parseBackupName(timestampedFolderName(stamp)).has_value();
}

Catalog readCatalog(const fs::path &path)
{
    Catalog catalog;
    std::error_code sizeError;
    const std::uintmax_t size = fs::file_size(path, sizeError);
    if (sizeError)
        return catalog;
    if (size > maxCatalogBytes) {
        logLine("Backup catalog too large, not read: " + fileops::toUtf8(path));
        return catalog;
    }
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, time, files, bytes, stamp;
        if (!std::getline(fields, key, '\t') || !std::getline(fields, time, '\t') || !std::getline(fields, files, '\t')
            || !std::getline(fields, bytes, '\t') || !std::getline(fields, stamp, '\t'))
            continue; // a torn or foreign line costs only a walk
        const auto folderTime = numberOf<std::int64_t>(time);
        const auto fileCount = numberOf<std::uint64_t>(files);
        const auto byteCount = numberOf<std::uint64_t>(bytes);
        if (!folderTime || !fileCount || !byteCount || !isValidKey(key) || !isValidStamp(stamp))
            continue;
        catalog[key] = { *folderTime, { *fileCount, *byteCount, stamp } };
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

std::atomic<std::uint64_t> writes { 0 };

// Publishes the whole catalog, so a kill leaves the old catalog or the new one. Records of
// backups that are gone are dropped.
void writeCatalog(const std::string &backupFolder, Catalog &catalog, const FileSystem &files)
{
    const fs::path root = fileops::fromUtf8(backupFolder);
    for (auto it = catalog.begin(); it != catalog.end();) {
        std::error_code error;
        it = fs::is_directory(root / fileops::fromUtf8(it->first), error) ? std::next(it) : catalog.erase(it);
    }
    std::ostringstream text;
    for (const auto &[key, entry] : catalog)
        text << key << '\t' << entry.folderTime << '\t' << entry.record.files << '\t' << entry.record.bytes << '\t'
             << entry.record.timestamp << "\t\n";
    publishFile(files, catalogPath(backupFolder), text.str());
    ++writes;
}

// One record to set (a time and figures) or to drop (none).
struct Change {
    std::string copy;
    std::optional<Entry> entry;
};

// Applies the changes to the catalog in one write; a change the catalog would refuse at its
// next reading is left out, and nothing is written when nothing is left.
void update(const std::string &backupFolder, const std::vector<Change> &changes, const FileSystem &files)
{
    try {
        std::lock_guard lock(cache().mutex);
        Catalog catalog = cachedCatalog(backupFolder, cache());
        bool changed = false;
        for (const Change &change : changes) {
            const std::string key = keyOf(backupFolder, change.copy);
            if (!isValidKey(key) || (change.entry && !isValidStamp(change.entry->record.timestamp)))
                continue; // never a record that a later reading would refuse
            if (change.entry) {
                catalog[key] = *change.entry;
                changed = true;
            } else if (catalog.erase(key)) {
                changed = true;
            }
        }
        if (!changed)
            return;
        writeCatalog(backupFolder, catalog, files);
        // Two writes within one tick of the file system's clock look alike: keep our own.
        const fs::path path = catalogPath(backupFolder);
        cache().byFolder[fileops::toUtf8(fs::absolute(path))] = { versionOf(path), std::move(catalog) };
    } catch (const std::exception &error) {
        logLine(std::string("Could not update the backup catalog: ") + error.what());
    }
}

} // namespace

void recordBackup(const LockedBackupFolder &folder, const std::string &copy, const BackupRecord &record)
{
    RecordBatch batch(folder.root());
    batch.add(copy, record);
    batch.commit(folder);
}

void forgetBackup(const LockedBackupFolder &folder, const std::string &copy)
{
    update(folder.root(), { Change { copy, std::nullopt } }, folder.files());
}

RecordBatch::RecordBatch(std::string backupFolder)
    : m_backupFolder(std::move(backupFolder))
{
}

void RecordBatch::add(const std::string &copy, const BackupRecord &record)
{
    const auto time = writeTime(fileops::fromUtf8(copy));
    if (!time)
        return; // gone meanwhile: nothing to record
    std::lock_guard lock(m_mutex);
    m_pending.push_back({ copy, *time, record });
}

bool RecordBatch::empty() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.empty();
}

void RecordBatch::commit(const LockedBackupFolder &folder)
{
    if (fileops::fromUtf8(folder.root()).lexically_normal() != fileops::fromUtf8(m_backupFolder).lexically_normal()) {
        logLine("Backup records not written: gathered for " + m_backupFolder + ", locked " + folder.root());
        return;
    }
    std::vector<Pending> pending;
    {
        std::lock_guard lock(m_mutex);
        pending.swap(m_pending);
    }
    if (pending.empty())
        return;
    std::vector<Change> changes;
    changes.reserve(pending.size());
    for (Pending &item : pending)
        changes.push_back({ std::move(item.copy), Entry { item.folderTime, std::move(item.record) } });
    update(m_backupFolder, changes, folder.files());
}

std::uint64_t catalogWrites()
{
    return writes;
}

std::optional<BackupRecord> recordedBackup(const std::string &backupFolder, const std::string &copy)
{
    std::lock_guard lock(cache().mutex);
    const Catalog &catalog = cachedCatalog(backupFolder, cache());
    // A copy outside the backup folder has a key with "..": no record can speak for it.
    const std::string key = keyOf(backupFolder, copy);
    const auto it = isValidKey(key) ? catalog.find(key) : catalog.end();
    if (it == catalog.end())
        return std::nullopt;
    if (writeTime(fileops::fromUtf8(copy)) != it->second.folderTime)
        return std::nullopt; // changed since: walk it
    return it->second.record;
}

namespace {

fs::path missingListOf(const std::string &copy)
{
    return fileops::fromUtf8(copy + std::string(missingSuffix));
}

} // namespace

void writeMissingList(const std::string &copy, const std::vector<MissingEntry> &entries, const FileSystem &files)
{
    std::string text = "# Kestrane could not copy these entries of the saves into this backup:\n";
    for (const MissingEntry &entry : entries)
        text += entry.path + '\t' + entry.reason + '\n';
    publishFile(files, missingListOf(copy), text);
}

void removeMissingList(const std::string &copy, const FileSystem &files)
{
    try {
        files.removeFile(missingListOf(copy));
    } catch (const std::exception &error) {
        logLine("Could not remove the list of missing files of " + copy + ": " + error.what());
    }
}

std::optional<MissingList> readMissingList(const std::string &copy)
{
    const fs::path path = missingListOf(copy);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error)))
        return std::nullopt;
    MissingList list;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // Bounded like the catalog: a list too long to read still marks the copy.
    std::uint64_t read = 0;
    while (read < maxCatalogBytes && std::getline(in, line)) {
        read += line.size() + 1;
        if (line.empty() || line[0] == '#')
            continue;
        ++list.count;
        const std::size_t tab = line.find('\t');
        if (list.first.size() < 5)
            list.first.push_back(line.substr(0, tab));
        if (tab == std::string::npos || std::string_view(line).substr(tab + 1) != inUseReason)
            list.onlyInUse = false;
    }
    if (list.count == 0) {
        list.count = 1; // unreadable or empty: at least one entry is missing
        list.onlyInUse = false;
    }
    return list;
}

} // namespace kestrane::backup
