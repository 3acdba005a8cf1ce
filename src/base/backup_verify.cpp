// Hashing the files of a backup and checking them against its list, apart from the list's
// own reading and writing.

#include "base/backup_manifest.h"

#include "base/debug_log.h"
#include "base/file_ops.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

namespace kestrane::manifest {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t bufferSize = 1 << 18;

// The relative path of `file` under `root`, with '/' on every platform.
std::string relativeText(const fs::path &file, const fs::path &root)
{
    const std::u8string generic = file.lexically_relative(root).generic_u8string();
    return std::string(generic.begin(), generic.end());
}

fs::path underRoot(const fs::path &root, const std::string &relative)
{
    return root / fileops::fromUtf8(relative);
}

// Reads a whole file into the hasher; false when it cannot be read.
bool hashInto(const fs::path &path, Hasher &hasher, std::uint64_t &bytes, std::vector<char> &buffer)
{
    // A check of a copy reads the drive, not what the cache kept of writing it.
    fileops::forgetCachedContent(path);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    for (;;) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            hasher.update(buffer.data(), static_cast<std::size_t>(got));
            bytes += static_cast<std::uint64_t>(got);
        }
        if (in.eof())
            return true;
        if (!in)
            return false;
    }
}

// Every file under root by relative path; with `seen`, the size and write time the listing
// read for each, so that no file is asked twice. A copy holds no links (it follows those of
// the saves), so a link in a backup is no file of it and is not followed: it goes to
// `others`, with whatever else is neither file nor folder. Folders that hold nothing go to
// `emptyFolders`, as keys ("a/b/").
std::vector<std::string> listFiles(const fs::path &root, std::vector<std::string> *others = nullptr,
    std::map<std::string, fileops::EntryInfo> *seen = nullptr, std::vector<std::string> *emptyFolders = nullptr)
{
    std::vector<std::string> files;
    std::error_code error;
    fs::recursive_directory_iterator it(root, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const std::string relative = relativeText(it->path(), root);
        std::error_code statError;
        if (it->is_symlink(statError)) {
            if (others)
                others->push_back(relative);
            continue;
        }
        const fileops::EntryInfo info = fileops::statEntry(it->path(), statError);
        if (!statError && info.kind == fileops::EntryKind::Folder) {
            std::error_code listError;
            if (emptyFolders && fs::directory_iterator(it->path(), listError) == fs::directory_iterator() && !listError)
                emptyFolders->push_back(relative + '/');
            continue;
        }
        if (!statError && info.kind == fileops::EntryKind::File) {
            files.push_back(relative);
            if (seen)
                (*seen)[relative] = info;
        } else if (others) {
            others->push_back(relative);
        }
    }
    if (error)
        throw std::system_error(error, "list " + fileops::toUtf8(root));
    return files;
}

// Whether a folder on the way from `root` to `relative` is a link.
bool throughLink(const fs::path &root, const std::string &relative)
{
    fs::path folder = root;
    const fs::path parent = fileops::fromUtf8(relative).parent_path();
    for (const fs::path &part : parent) {
        folder /= part;
        std::error_code error;
        if (fs::is_symlink(fs::symlink_status(folder, error)))
            return true;
    }
    return false;
}

} // namespace

Checksum hashFile(const fs::path &path)
{
    Hasher hasher;
    std::uint64_t bytes = 0;
    std::vector<char> buffer(bufferSize);
    if (!hashInto(path, hasher, bytes, buffer))
        throw std::system_error(std::make_error_code(std::errc::io_error), "read " + fileops::toUtf8(path));
    return hasher.digest();
}

std::string_view describe(DamageKind kind)
{
    switch (kind) {
    case DamageKind::Changed:
        return "changed";
    case DamageKind::Missing:
        return "missing";
    case DamageKind::Extra:
        return "extra";
    case DamageKind::Unreadable:
        return "unreadable";
    }
    return "changed";
}

VerifyReport verify(
    const fs::path &backup, const Entries &entries, const std::atomic<bool> *stop, const VerifyProgressSink &progress)
{
    VerifyReport report;
    std::vector<std::string> others, emptyFolders;
    std::map<std::string, fileops::EntryInfo> seen;
    const std::vector<std::string> present = listFiles(backup, &others, &seen, &emptyFolders);
    const std::set<std::string> otherSet(others.begin(), others.end());

    VerifyProgress state;
    for (const auto &[path, sum] : entries) {
        if (isFolderKey(path))
            continue;
        ++state.totalFiles;
        if (const auto found = seen.find(path); found != seen.end())
            state.totalBytes += found->second.size;
    }

    std::vector<char> buffer(bufferSize);
    for (const auto &[path, sum] : entries) {
        if (stop && stop->load()) {
            report.stopped = true;
            break;
        }
        const fs::path file = underRoot(backup, path);
        if (isFolderKey(path)) {
            // What it holds now is found as extra; only a folder in its place counts here.
            std::error_code error;
            const fs::file_status status = fs::symlink_status(file, error);
            if (!fs::is_directory(status))
                report.damage.push_back({ path, fs::exists(status) ? DamageKind::Changed : DamageKind::Missing });
            continue;
        }
        const auto listed = seen.find(path);
        if (listed == seen.end()) {
            std::error_code error;
            const fs::file_status status = fs::symlink_status(file, error);
            // A link where the file was may lead to the same bytes, but it is not the copy;
            // nor is a file that is there only through a link in place of its folder.
            const DamageKind kind = fs::is_symlink(status)                                   ? DamageKind::Changed
                : otherSet.count(path) || (fs::exists(status) && !throughLink(backup, path)) ? DamageKind::Unreadable
                                                                                             : DamageKind::Missing;
            report.damage.push_back({ path, kind });
        } else {
            // A file that moves under us is read once more; one that keeps moving is being
            // written by someone else right now, which is no sign of damage.
            for (int attempt = 0; attempt < 2; ++attempt) {
                std::error_code error;
                // The listing read the file's state just now; a second try reads it afresh.
                const fileops::EntryInfo before = attempt == 0 ? listed->second : fileops::statEntry(file, error);
                Hasher hasher;
                std::uint64_t bytes = 0;
                const bool read = !error && hashInto(file, hasher, bytes, buffer);
                const fileops::EntryInfo after = fileops::statEntry(file, error);
                const bool steady = !error && before.size == after.size && before.modified == after.modified;
                report.bytes += bytes;
                if (!steady && attempt == 0)
                    continue;
                if (!steady)
                    break;
                if (!read)
                    report.damage.push_back({ path, DamageKind::Unreadable });
                else if (!(hasher.digest() == sum))
                    report.damage.push_back({ path, DamageKind::Changed });
                break;
            }
            ++report.files;
        }
        ++state.files;
        state.bytes = std::min(report.bytes, state.totalBytes);
        if (progress)
            progress(state);
    }
    if (!report.stopped) {
        for (const std::string &path : present)
            if (!entries.count(path))
                report.damage.push_back({ path, DamageKind::Extra });
        for (const std::string &path : others)
            if (!entries.count(path))
                report.damage.push_back({ path, DamageKind::Extra });
        for (const std::string &folder : emptyFolders)
            if (!entries.count(folder))
                report.damage.push_back({ folder, DamageKind::Extra });
    }
    std::sort(
        report.damage.begin(), report.damage.end(), [](const Damage &a, const Damage &b) { return a.path < b.path; });
    return report;
}

Entries record(const fs::path &backup, const std::atomic<bool> *stop)
{
    Entries entries;
    std::vector<char> buffer(bufferSize);
    std::vector<std::string> emptyFolders;
    const std::vector<std::string> files = listFiles(backup, nullptr, nullptr, &emptyFolders);
    for (const std::string &folder : emptyFolders)
        entries.emplace(folder, Checksum {});
    for (const std::string &path : files) {
        if (stop && stop->load())
            throw std::runtime_error("Stopped.");
        Hasher hasher;
        std::uint64_t bytes = 0;
        if (!hashInto(underRoot(backup, path), hasher, bytes, buffer))
            throw std::system_error(std::make_error_code(std::errc::io_error), "read " + path);
        entries.emplace(path, hasher.digest());
    }
    return entries;
}

std::string BackupCheck::summary() const
{
    switch (state) {
    case State::NoChecksums:
        return "No checksums";
    case State::BadList:
        return "Checksum list unusable: " + problem;
    case State::Intact:
        return "Verified";
    case State::Stopped:
        return "Verification stopped";
    case State::Damaged:
        break;
    }
    const std::size_t count = report.damage.size();
    return "Damaged: " + std::to_string(count) + (count == 1 ? " file differs" : " files differ");
}

std::vector<std::string> BackupCheck::details() const
{
    std::vector<std::string> lines;
    for (const Damage &damage : report.damage)
        lines.push_back(damage.path + ": " + std::string(describe(damage.kind)));
    return lines;
}

BackupCheck checkBackup(const fs::path &backup, const std::atomic<bool> *stop, const VerifyProgressSink &progress)
{
    BackupCheck check;
    std::error_code error;
    if (!fs::is_directory(backup, error))
        throw std::runtime_error("The backup " + fileops::toUtf8(backup) + " no longer exists");
    std::optional<Entries> entries;
    try {
        entries = read(manifestPathOf(backup));
    } catch (const BadManifest &e) {
        check.state = BackupCheck::State::BadList;
        check.problem = e.what();
        return check;
    }
    if (!entries)
        return check;
    check.report = verify(backup, *entries, stop, progress);
    check.state = check.report.stopped ? BackupCheck::State::Stopped
        : check.report.damage.empty()  ? BackupCheck::State::Intact
                                       : BackupCheck::State::Damaged;
    return check;
}

void recordChecksums(const backup::LockedBackupFolder &folder, const fs::path &backup, const std::atomic<bool> *stop)
{
    write(manifestPathOf(backup), record(backup, stop), folder.files());
}

} // namespace kestrane::manifest
