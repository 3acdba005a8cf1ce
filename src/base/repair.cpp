/*
 * Clears the backup folder of what an interrupted run left behind. The mirror comes first: a
 * retired one is dealt with before the mirror's work folder and half-written records are removed.
 * Then each folder of copies is swept by name, and last the link probes in the root. Removal goes
 * through removeLeftover, which logs what it cannot delete and lets the sweep go on.
 */
#include "base/repair.h"

#include "base/backup_layout.h"
#include "base/backup_manifest.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/mirror.h"
#include "base/mirror_owner.h"
#include "base/store_internal.h"
#include "base/verify_record.h"

namespace fs = std::filesystem;

namespace kestrane::backup {
void removeIncompleteCopies(const fs::path &parent, const FileSystem &files)
{
    std::error_code error;
    // A folder that is missing or cannot be listed sets the error and ends the loop without a
    // throw, so the other kinds of copies still get their turn.
    for (fs::directory_iterator it(parent, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = fileops::toUtf8(it->path().filename());
        if (endsWith(name, incompleteSuffix) && isKeptCopyName(name.substr(0, name.size() - incompleteSuffix.size())))
            removeLeftover(it->path(), files);
        // A list beside a copy that never got its final name (or was deleted), or half written
        // (a kill, or a drive that ran full while it was written).
        for (const std::string_view suffix : { missingSuffix, ownListSuffix, manifest::manifestSuffix, ownerSuffix,
                 std::string_view(verifyRecordSuffix), linkedRecordSuffix }) {
            if (endsWith(name, suffix)) {
                const std::string copy = name.substr(0, name.size() - suffix.size());
                // A copy whose status cannot be read counts as taken, so its lists stay.
                if (isKeptCopyName(copy) && !nameTaken(parent / fileops::fromUtf8(copy)))
                    removeLeftover(it->path(), files);
            }
            // Goes even when its copy exists: a finished list never ends in this suffix.
            if (endsWith(name, std::string(suffix) + std::string(incompleteSuffix)))
                removeLeftover(it->path(), files);
        }
    }
}

// A running copy's work folder has the same name as a leftover, hence the locked folder as
// parameter.
void repairBackupFolder(const LockedBackupFolder &folder)
{
    const FileSystem &files = folder.files();
    const fs::path root = fileops::fromUtf8(folder.root());
    const fs::path mirror = fileops::fromUtf8(folder.folder().mirror());
    const fs::path building = fileops::fromUtf8(fileops::toUtf8(mirror) + std::string(incompleteSuffix));
    const fs::path retired = fileops::fromUtf8(fileops::toUtf8(mirror) + std::string(retiredSuffix));
    // A mirror is never removed here: what a refresh put aside goes back or into the history.
    try {
        keepRetiredMirror(mirror, files);
    } catch (const std::exception &error) {
        logLine(std::string("Could not keep the mirror of an interrupted refresh: ") + error.what());
    }
    removeLeftover(building, files);
    for (const fs::path &copy : { mirror, retired }) {
        // Only the half-written form is removed; a finished "<mirror>.owner" stays.
        for (const std::string_view suffix : { manifest::manifestSuffix, missingSuffix, ownerSuffix })
            removeLeftover(
                fileops::fromUtf8(fileops::toUtf8(copy) + std::string(suffix) + std::string(incompleteSuffix)), files);
    }
    for (const CopyKind kind : { CopyKind::Launch, CopyKind::Manual, CopyKind::BeforeRestore, CopyKind::History })
        removeIncompleteCopies(fileops::fromUtf8(folder.folder().copies(kind)), files);
    for (const char *suffix : { "", ".link" })
        removeLeftover(root / fileops::fromUtf8(std::string(linkProbeName) + suffix), files);
}

} // namespace kestrane::backup
