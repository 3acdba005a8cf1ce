// The restore and the delete of the Backups page, as jobs of the backup queue: each takes the
// backup folder's lock here and nowhere else, and never runs beside a copy.
#include "core/backup_manager.h"

#include "base/backup_delete.h"
#include "base/restore.h"
#include "core/config_manager.h"
#include "core/qt_log.h"

#include <QPointer>

namespace kestrane {

QCoro::Task<RestoreResult> BackupManager::restoreBackup(RestoreJob job)
{
    if (!m_config->saveDirectory() || !m_config->backupDirectory())
        throw backup::BackupFailure(backup::BackupFailure::Reason::Other, "Set the save and backup folders first");
    RestoreRequest request { std::move(job.backup), toUtf8(*m_config->saveDirectory()),
        toUtf8(*m_config->backupDirectory()), generateTimestamp() };
    request.stop = &m_stopping;
    request.files = m_options.files.get();
    request.progress = std::move(job.progress);
    std::function<bool()> gameRuns = job.gameRuns ? std::move(job.gameRuns) : [] { return false; };

    QPointer<BackupManager> self(this);
    m_isRestoreRunning = true;
    const auto done = std::shared_ptr<void>(nullptr, [self](void *) {
        if (self)
            self->m_isRestoreRunning = false;
    });
    co_return co_await runExclusive([request = std::move(request), gameRuns = std::move(gameRuns)] {
        if (gameRuns())
            throw GameRunningError();
        const fileops::ExclusiveLock lock = backup::lockBackupFolder(request.backupRoot);
        return kestrane::restoreBackup(request);
    });
}

QCoro::Task<> BackupManager::deleteBackup(std::string path)
{
    const std::string backupRoot = m_config->backupDirectory() ? toUtf8(*m_config->backupDirectory()) : "";
    co_await runExclusive([path = std::move(path), backupRoot, &files = fileSystem()] {
        // A backup outside any configured folder has no other Kestrane to wait for.
        std::optional<fileops::ExclusiveLock> lock;
        if (!backupRoot.empty())
            lock.emplace(backup::lockBackupFolder(backupRoot));
        backup::deleteBackup(path, files);
    });
}

} // namespace kestrane
