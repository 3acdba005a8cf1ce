#include "base/linked_copy.h"

#include "base/backup_layout.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/keep_policy.h"
#include "base/store_internal.h"
#include "base/verify_record.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

constexpr std::string_view header = "kestrane-independent 1";

fs::path sidecarOf(const fs::path &copy, std::string_view suffix)
{
    fs::path folder = copy;
    if (!folder.has_filename())
        folder = folder.parent_path();
    return folder.parent_path() / fileops::fromUtf8(fileops::toUtf8(folder.filename()) + std::string(suffix));
}

bool recent(std::time_t when, std::time_t now)
{
    return when <= now && now - when <= linkTrustSeconds;
}

struct Finished {
    std::time_t time;
    int sequence;
    fs::path path;
};

// The finished copies of the kinds that may be shared, newest first.
std::vector<Finished> finishedCopies(const BackupFolder &folder)
{
    std::vector<Finished> found;
    for (const CopyKind kind : { CopyKind::Launch, CopyKind::Manual, CopyKind::BeforeRestore }) {
        std::error_code error;
        for (fs::directory_iterator it(fileops::fromUtf8(folder.copies(kind)), error);
             !error && it != fs::directory_iterator(); it.increment(error)) {
            const auto name = parseBackupName(fileops::toUtf8(it->path().filename()));
            const auto time = name ? timeFromStamp(name->timestamp) : std::nullopt;
            if (time && isFolder(it->path()))
                found.push_back({ *time, name->sequence, it->path() });
        }
    }
    std::sort(found.begin(), found.end(), [](const Finished &a, const Finished &b) {
        return std::tie(a.time, a.sequence, a.path) > std::tie(b.time, b.sequence, b.path);
    });
    return found;
}

} // namespace

std::optional<LinkBase> newestTrustedCopy(const BackupFolder &folder, std::time_t now)
{
    for (const Finished &copy : finishedCopies(folder)) {
        const auto verified = lastVerify(copy.path);
        if (!verified || !verified->intact || !recent(verified->when, now))
            continue;
        // A copy that lacks entries of the saves, or whose folder is being written or removed.
        if (nameTaken(sidecarOf(copy.path, missingSuffix)) || nameTaken(sidecarOf(copy.path, incompleteSuffix)))
            continue;
        auto checksums = manifest::readFor(copy.path);
        if (!checksums)
            continue;
        return LinkBase { copy.path, std::move(*checksums) };
    }
    return std::nullopt;
}

bool hasRecentIndependentCopy(const BackupFolder &folder, std::time_t now)
{
    for (const Finished &copy : finishedCopies(folder)) {
        if (const auto since = independentSince(copy.path); since && recent(*since, now))
            return true;
    }
    return false;
}

void recordIndependent(const FileSystem &files, const fs::path &copy, std::time_t madeAt)
{
    try {
        publishFile(files, sidecarOf(copy, independentRecordSuffix),
            std::string(header) + '\n' + std::to_string(static_cast<long long>(madeAt)) + '\n');
    } catch (const std::exception &error) {
        logLine("Could not record that " + fileops::toUtf8(copy) + " shares no file: " + error.what());
    }
}

std::optional<std::time_t> independentSince(const fs::path &copy)
{
    const fs::path path = sidecarOf(copy, independentRecordSuffix);
    std::error_code error;
    if (fs::file_size(path, error) > 64 || error)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    long long when = -1;
    if (!std::getline(in, line) || line != header || !(in >> when) || when < 0)
        return std::nullopt;
    return static_cast<std::time_t>(when);
}

void removeIndependentRecord(const FileSystem &files, const fs::path &copy)
{
    try {
        files.removeFile(sidecarOf(copy, independentRecordSuffix));
    } catch (const std::exception &error) {
        logLine("Could not remove the record of " + fileops::toUtf8(copy) + " as a whole copy: " + error.what());
    }
}

} // namespace kestrane::backup
