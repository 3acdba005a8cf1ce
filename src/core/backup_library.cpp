/*
 * Serves listings, sizes, checks and checksum lists of backups as coroutines that push the disk
 * work off the calling thread. Listing and measuring go straight to a worker; checks go through
 * the manager's exclusive queue while there is a manager, and writes through its lock. A check's
 * outcome is then written beside a timestamped copy, where the next listing picks it up. Work
 * handed to another thread owns its arguments, and nothing reads a member after a wait, so a task
 * can outlast the library.
 */
#include "core/backup_library.h"

#include "base/backup_folder.h"
#include "base/backup_layout.h"
#include "base/file_ops.h"
#include "core/worker.h"

#include <QStorageInfo>
#include <QString>

#include <stdexcept>

namespace kestrane {
namespace {

// Launch, manual and safety copies: the copies whose files later ones may share.
bool isTimestampedCopy(BackupKind kind)
{
    return kind == BackupKind::Launch || kind == BackupKind::Manual || kind == BackupKind::BeforeRestore;
}

// Tells the kind from the name of the folder the copy lies in, for callers that hold only a path.
bool isTimestampedCopy(const std::string &path)
{
    const std::filesystem::path copy = fileops::fromUtf8(path).lexically_normal();
    // A trailing separator leaves an empty file name, so it is stepped over first; otherwise
    // "manual/X/" would give X itself as the parent instead of "manual".
    const std::string parent
        = fileops::toUtf8((copy.has_filename() ? copy : copy.parent_path()).parent_path().filename());
    return parent == backup::firstBootFolder || parent == backup::manualSaveFolder
        || parent == backup::beforeRestoreFolder;
}

manifest::VerifyProgressSink verifySink(backup::ProgressSink progress)
{
    // An empty sink stays empty: wrapped, it would look like a real one and be called with nothing
    // behind it.
    if (!progress)
        return {};
    return [progress = std::move(progress)](const manifest::VerifyProgress &p) {
        progress({ p.files, p.bytes, p.totalFiles, p.totalBytes });
    };
}

} // namespace

BackupLibrary::BackupLibrary(BackupManager *manager)
    : m_manager(manager)
{
}

QCoro::Task<BackupLibrary::Listing> BackupLibrary::listNames(std::string backupFolder) const
{
    co_return co_await runOnWorker([folder = std::move(backupFolder)] {
        Listing out { listBackupNames(folder), std::nullopt, {} };
        // Only timestamped copies are asked for a reading, since `check` records one for no other
        // kind.
        for (const BackupEntry &entry : out.entries)
            if (isTimestampedCopy(entry.kind))
                if (const auto reading = backup::lastVerify(fileops::fromUtf8(entry.path)))
                    out.readings.emplace(entry.path, *reading);
        const QStorageInfo drive(QString::fromStdString(folder));
        // A drive that is not ready leaves `freeBytes` unset, which is not the same as 0 bytes
        // free.
        if (drive.isValid() && drive.isReady())
            out.freeBytes = quint64(drive.bytesAvailable());
        return out;
    });
}

// `records` must not be null. The worker shares ownership of it, so the batch lives until the walk
// ends even if the caller lets go.
QCoro::Task<BackupSize> BackupLibrary::measure(std::string path, std::shared_ptr<backup::RecordBatch> records) const
{
    co_return co_await runOnWorker(
        [path = std::move(path), records = std::move(records)] { return measureBackup(path, *records); });
}

QCoro::Task<> BackupLibrary::saveRecords(std::shared_ptr<backup::RecordBatch> records) const
{
    // An empty batch takes no lock, and without a manager the records are dropped quietly: they
    // can be gathered again.
    if (!m_manager || records->empty())
        co_return;
    try {
        // A short wait: the records only spare the next listing its walks.
        co_await m_manager->runLocked({ records->backupFolder(), std::chrono::seconds(2), {} },
            [records](const backup::LockedBackupFolder &locked) { kestrane::saveRecords(locked, *records); });
    } catch (const std::exception &) {
        // Busy or read-only: the next listing walks them again.
    }
}

QCoro::Task<manifest::BackupCheck> BackupLibrary::check(
    std::string path, Stop stop, backup::ProgressSink progress) const
{
    const bool recorded = isTimestampedCopy(path);
    // `path` is copied, not moved, because the recording step below needs it again.
    auto work = [path, stop = std::move(stop), sink = verifySink(std::move(progress))] {
        return manifest::checkBackup(fileops::fromUtf8(path), stop.get(), sink);
    };
    if (!m_manager)
        co_return co_await runOnWorker(std::move(work));
    // Held in a local because the library, and `m_manager` with it, may be gone once the wait
    // below ends.
    QPointer<BackupManager> manager = m_manager;
    // On the backup queue: a copy never replaces a backup while it is read.
    const manifest::BackupCheck check = co_await manager->runExclusive(std::move(work));
    using State = manifest::BackupCheck::State;
    // Only these outcomes are written; any other leaves an earlier reading in place. The manager
    // is tested again because it may have gone during the check.
    if (manager && recorded
        && (check.state == State::Intact || check.state == State::Damaged || check.state == State::BadList)) {
        try {
            // A bad list is recorded like damage, as not intact, stamped with the manager's clock.
            const backup::VerifyRecord record { manager->clock()().toSecsSinceEpoch(), check.state == State::Intact };
            co_await manager->runLocked({ backup::BackupFolder::holding(path), std::chrono::seconds(2), {} },
                [path, record](const backup::LockedBackupFolder &locked) {
                    backup::recordVerify(locked, fileops::fromUtf8(path), record);
                });
        } catch (const std::exception &) {
            // Unrecorded, the copy counts as unread: nothing shares its files until a reading is.
        }
    }
    // Reached even when the recording failed: the caller still gets the result of the check.
    co_return check;
}

// The whole search is one job on the queue, so no copy can slip in between two candidates. An
// error while checking `path` itself reaches the caller; one from a candidate only rules that
// candidate out.
QCoro::Task<BackupLibrary::RestoreCheck> BackupLibrary::checkBeforeRestore(
    std::string path, std::vector<std::string> others, Stop stop, backup::ProgressSink progress) const
{
    auto work = [path = std::move(path), others = std::move(others), stop = std::move(stop),
                    sink = verifySink(std::move(progress))] {
        using State = manifest::BackupCheck::State;
        RestoreCheck outcome;
        outcome.check = manifest::checkBackup(fileops::fromUtf8(path), stop.get(), sink);
        // Other backups are read only when this one is damaged or its list is bad; any other state
        // returns at once with no suggestion.
        if (outcome.check.state != State::Damaged && outcome.check.state != State::BadList)
            return outcome;
        for (const std::string &other : others) {
            // The backup just found bad may be in the list too and is not read twice. After a stop
            // the remaining candidates are passed over unread.
            if (other == path || stop->load())
                continue;
            try {
                const manifest::BackupCheck check = manifest::checkBackup(fileops::fromUtf8(other), stop.get(), sink);
                // With others A (damaged), B (intact) and C, `seen` holds A and B, the suggestion
                // is B, and C is never read.
                outcome.seen.push_back({ other, check });
                if (check.state == State::Intact) {
                    outcome.suggestion = other;
                    break;
                }
            } catch (const std::exception &) {
                // Gone since the list was read: not a candidate.
            }
        }
        return outcome;
    };
    co_return m_manager ? co_await m_manager->runExclusive(std::move(work)) : co_await runOnWorker(std::move(work));
}

QCoro::Task<manifest::BackupCheck> BackupLibrary::recordChecksums(std::string path, Stop stop) const
{
    // The write needs the manager's lock, so without a manager this throws, where the checks fall
    // back to a plain worker.
    if (!m_manager)
        throw std::runtime_error("Kestrane is closing");
    // Worked out before `path` is moved into the job below.
    const std::string root = backup::BackupFolder::holding(path);
    co_return co_await m_manager->runLocked({ root, std::chrono::seconds(10), {} },
        [path = std::move(path), stop = std::move(stop)](const backup::LockedBackupFolder &locked) {
            const std::filesystem::path backup = fileops::fromUtf8(path);
            manifest::recordChecksums(locked, backup, stop.get());
            // Checked under the same lock as the write, so no other holder of the lock can change
            // the backup between the two.
            return manifest::checkBackup(backup);
        });
}

} // namespace kestrane
