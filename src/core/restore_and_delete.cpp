// The restore and the delete of the Backups page, as jobs of the backup queue that hold the
// backup folder's lock and never run beside a copy.
#include "core/backup_manager.h"

#include "base/backup_delete.h"
#include "base/restore.h"
#include "core/config_manager.h"
#include "core/qt_log.h"

#include <QPointer>

namespace kestrane {

QCoro::Task<RestoreResult> BackupManager::restoreBackup(RestoreJob job)
{
    if (!m_config->saveDirectory() || (!m_config->backupDirectory() && job.backupRoot.empty()))
        throw backup::BackupFailure(backup::BackupFailure::Reason::Other, "Set the save and backup folders first");
    const std::string backupRoot = job.backupRoot.empty() ? toUtf8(*m_config->backupDirectory()) : job.backupRoot;
    RestoreRequest request { std::move(job.backup), toUtf8(*m_config->saveDirectory()), generateTimestamp() };
    request.stop = &m_stopping;
    request.progress = std::move(job.progress);
    std::function<bool()> gameRuns = job.gameRuns ? std::move(job.gameRuns) : [] { return false; };

    QPointer<BackupManager> self(this);
    m_isRestoreRunning = true;
    const auto done = std::shared_ptr<void>(nullptr, [self](void *) {
        if (self)
            self->m_isRestoreRunning = false;
    });
    // Whether the game runs is asked under the lock, right before the saves are touched.
    RestoreResult result = co_await runLocked({ backupRoot, std::chrono::seconds(10), {} },
        [request = std::move(request), gameRuns = std::move(gameRuns)](const backup::LockedBackupFolder &locked) {
            if (gameRuns())
                throw GameRunningError();
            return kestrane::restoreBackup(locked, request);
        });
    // The safety copy of the saves it replaced is now the newest copy.
    if (self)
        requestSelfCheck();
    co_return result;
}

QCoro::Task<> BackupManager::deleteBackup(std::string path)
{
    // Without a configured backup folder, the lock is the one of the folder that holds it.
    const std::string backupRoot
        = m_config->backupDirectory() ? toUtf8(*m_config->backupDirectory()) : backup::BackupFolder::holding(path);
    QPointer<BackupManager> self(this);
    co_await runLocked({ backupRoot, std::chrono::seconds(10), {} },
        [path](const backup::LockedBackupFolder &locked) { backup::deleteBackup(locked, path); });
    if (!self)
        co_return;
    answerCopyDamage(path);
    // The newest copy may be another one now, perhaps never read.
    requestSelfCheck();
}

} // namespace kestrane
