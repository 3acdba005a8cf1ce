/*
 * Finds the finished copy whose files a new one can share, and manages the small record that marks
 * a copy as linked. Both searches walk the same newest-first list and stop at the first copy that
 * qualifies. Their facts come from records beside each copy, so a copy's state is read from disk
 * on every call.
 */
#include "base/linked_copy.h"

#include "base/backup_layout.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/keep_policy.h"
#include "base/store_internal.h"
#include "base/verify_record.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;

namespace kestrane::backup {
namespace {

constexpr std::string_view header = "kestrane-linked 1";

fs::path sidecarOf(const fs::path &copy, std::string_view suffix)
{
    fs::path folder = copy;
    // A path ending in a separator has an empty filename; without this step the suffix would name
    // a file inside the copy instead of one beside it.
    if (!folder.has_filename())
        folder = folder.parent_path();
    return folder.parent_path() / fileops::fromUtf8(fileops::toUtf8(folder.filename()) + std::string(suffix));
}

bool recent(std::time_t when, std::time_t now)
{
    // A time later than now does not count as recent, while one exactly linkTrustSeconds old still
    // does.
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
        // A kind whose folder cannot be opened adds nothing, and the other kinds are still listed.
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
        // The sequence orders copies made within the same second, and the path settles what is
        // still equal.
        return std::tie(a.time, a.sequence, a.path) > std::tie(b.time, b.sequence, b.path);
    });
    return found;
}

} // namespace

std::optional<LinkBase> newestTrustedCopy(const BackupFolder &folder, std::time_t now)
{
    for (const Finished &copy : finishedCopies(folder)) {
        // What must be recent is the verification, not the copy: an old copy verified lately
        // qualifies.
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

bool hasRecentWholeCopy(const BackupFolder &folder, std::time_t now)
{
    for (const Finished &copy : finishedCopies(folder)) {
        // Here the copy's own time counts, and whether it was verified plays no part.
        if (recent(copy.time, now) && !isLinkedCopy(copy.path) && !nameTaken(sidecarOf(copy.path, missingSuffix)))
            return true;
    }
    return false;
}

void recordLinked(const FileSystem &files, const fs::path &copy, const fs::path &base)
{
    publishFile(files, sidecarOf(copy, linkedRecordSuffix),
        std::string(header) + '\n' + fileops::toUtf8(base.filename()) + '\n');
}

bool isLinkedCopy(const fs::path &copy)
{
    // The record's presence alone decides; the base name written in it is not read.
    return nameTaken(sidecarOf(copy, linkedRecordSuffix));
}

void removeLinkedRecord(const FileSystem &files, const fs::path &copy)
{
    // A failure is logged and not passed on; if the record stays, the copy goes on counting as
    // linked.
    try {
        files.removeFile(sidecarOf(copy, linkedRecordSuffix));
    } catch (const std::exception &error) {
        logLine("Could not remove the record of the files " + fileops::toUtf8(copy) + " shares: " + error.what());
    }
}

} // namespace kestrane::backup
