// The Backups page's restores: of a copy on this PC or of one in the second place, with
// their progress and what the player is told before and after.
#include "app/backups_controller.h"

#include "app/backup_list_model.h"
#include "app/dashboard_controller.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "core/progress_relay.h"
#include "core/second_place_manager.h"

#include <QDebug>
#include <QDir>

namespace kestrane {
namespace {

// Why a restore did not happen, the exception under way being its failure: the saves are
// as they were either way.
QString notRestoredSentence()
{
    // The bare throw raises again the exception that the caller's catch block is handling, so this
    // may only be called from inside one; with no exception under way, throw ends the program. The
    // game-running case stands first because the first handler that matches wins, and the general
    // one would take it too.
    try {
        throw;
    } catch (const GameRunningError &) {
        return QStringLiteral("The game is running: close it to restore a backup. Your saves were not changed.");
    } catch (const std::exception &e) {
        return QStringLiteral("%1. Your saves were not changed.").arg(sentenceOf(e.what()));
    }
}

} // namespace

double BackupsController::restoreProgress() const
{
    // endRestore leaves the last figures in m_restoreProgress, so the running flag is what brings
    // this back to 0 after a restore.
    if (!m_restoreProgress || !m_isRestoring)
        return 0;
    const backup::CopyProgress &p = *m_restoreProgress;
    // Bytes decide when their total is known: 50 of 200 gives 0.25. Otherwise files do, 3 of 4
    // giving 0.75, and with neither total the result is 0 rather than a division by zero. The cap
    // holds the share at 1 if more is copied than was counted.
    if (p.totalBytes > 0)
        return std::min(1.0, double(p.bytes) / double(p.totalBytes));
    return p.totalFiles > 0 ? std::min(1.0, double(p.files) / double(p.totalFiles)) : 0;
}

QString BackupsController::restoreProgressText() const
{
    if (!m_isRestoring)
        return {};
    // With both a step and figures the text has two lines; with only one of them it is that one
    // alone.
    const QString figures = m_restoreProgress ? DashboardController::progressText(*m_restoreProgress) : QString();
    if (m_restoreStep.isEmpty() || figures.isEmpty())
        return m_restoreStep.isEmpty() ? figures : m_restoreStep;
    return m_restoreStep + QLatin1Char('\n') + figures;
}

void BackupsController::beginRestore(RestoreJob &job)
{
    // Clears what the previous restore left before the new one is marked as running. The job is
    // filled in place, so callers must do this before they move it into their coroutine.
    m_restoreProgress.reset();
    m_restoreStep.clear();
    Q_EMIT restoreProgressChanged();
    job.progress = relayProgress(this, [this](const backup::CopyProgress &progress) {
        // A report that arrives after endRestore is dropped, so it cannot put old figures back.
        if (!m_isRestoring)
            return;
        m_restoreProgress = progress;
        Q_EMIT restoreProgressChanged();
    });
    if (m_processManager)
        job.gameRuns = m_processManager->gameProcessProbe();
    m_isRestoring = true;
    Q_EMIT stateChanged();
}

void BackupsController::endRestore(bool ok, const QString &message)
{
    qDebug().noquote() << message;
    // The state is settled before the signals go out, so a slot on restoreFinished already finds
    // no restore running.
    m_isRestoring = false;
    m_restoreCancel.reset();
    m_restoreStep.clear();
    Q_EMIT stateChanged();
    Q_EMIT restoreFinished(ok, message);
    refresh();
}

QString BackupsController::restoredSentence(
    const QString &label, const QString &saveFolder, const RestoreResult &result)
{
    // Only what is true: where the replaced saves are, or that there were none.
    if (result.safetyCopy.empty())
        return QStringLiteral("Restored the %1 into %2. There was no save folder, so there were no saves to keep.")
            .arg(label, QDir::toNativeSeparators(saveFolder));
    return QStringLiteral("Restored the %1. Your previous saves are kept in %2.")
        .arg(label, QDir::toNativeSeparators(QString::fromStdString(result.safetyCopy)));
}

void BackupsController::restore(int index)
{
    if (index < 0 || index >= m_list->rowCount() || !restoreBlockedReason().isEmpty() || !m_backupManager)
        return;
    // Path, label and folder are all taken from the row before the restore starts; the index is
    // not used afterwards, so the list may change meanwhile.
    const QVariantMap row = m_list->rowMap(index);
    RestoreJob job { row.value(QStringLiteral("path")).toString().toStdString() };
    const QString label
        = QStringLiteral("%1 backup of %2, %3")
              .arg(row.value(QStringLiteral("kind")).toString(), row.value(QStringLiteral("date")).toString(),
                  row.value(QStringLiteral("time")).toString());
    // Dereferenced without a check of its own, so this must stay below the restoreBlockedReason
    // guard.
    const QString saveFolder = *m_config->saveDirectory();
    beginRestore(job);
    // Everything is passed as a parameter because a coroutine copies its parameters into its own
    // frame, whereas captures would die with this temporary lambda at the end of the statement.
    // The guarded pointer turns null if the page's controller is destroyed during the wait.
    [](QPointer<BackupsController> self, QPointer<BackupManager> manager, RestoreJob job, QString label,
        QString saveFolder) -> QCoro::Task<> {
        bool ok = false;
        QString message;
        try {
            const RestoreResult result = co_await manager->restoreBackup(std::move(job));
            // Reached only when the await did not throw, so a failure leaves ok false.
            ok = true;
            message = restoredSentence(label, saveFolder, result);
        } catch (const std::exception &) {
            message = notRestoredSentence();
        }
        if (self)
            self->endRestore(ok, message);
    }(this, m_backupManager, std::move(job), label, saveFolder);
}

void BackupsController::restoreRemote(const QString &kind, const QString &name, const QString &label)
{
    if (!restoreBlockedReason().isEmpty() || !m_backupManager || !m_secondPlace)
        return;
    RestoreJob job;
    const QString saveFolder = *m_config->saveDirectory();
    // The token is shared: cancelRestore reaches it through the member, while the coroutine's own
    // reference keeps it alive after the member is reset.
    const auto cancel = std::make_shared<RcloneCancel>();
    m_restoreCancel = cancel;
    beginRestore(job);
    [](QPointer<BackupsController> self, QPointer<SecondPlaceManager> places, CopyName copy, RestoreJob job,
        QString label, QString saveFolder, std::shared_ptr<RcloneCancel> cancel) -> QCoro::Task<> {
        bool ok = false;
        QString message;
        try {
            const RemoteRestoreResult result = co_await places->restoreFromThere(
                copy, std::move(job),
                [self](const QString &step) {
                    // Steps can be told while the controller no longer exists, hence the check on
                    // each call.
                    if (!self)
                        return;
                    // Each step's figures start from nothing.
                    self->m_restoreStep = step;
                    self->m_restoreProgress.reset();
                    Q_EMIT self->restoreProgressChanged();
                    // The local restore begins: as that of a copy here, it is not cancelled midway.
                    if (step.isEmpty() && self->m_restoreCancel) {
                        self->m_restoreCancel.reset();
                        Q_EMIT self->stateChanged();
                    }
                },
                cancel);
            ok = true;
            message = restoredSentence(label, saveFolder, result.restore);
            if (!result.standIn.isEmpty() && !result.restore.safetyCopy.empty())
                message = QStringLiteral("Restored the %1. The backup drive is not there, so your previous saves are "
                                         "kept beside them, in %2.")
                              .arg(label, QDir::toNativeSeparators(QString::fromStdString(result.restore.safetyCopy)));
            else if (result.kept)
                message += QStringLiteral(" The backup is on this PC again, in the backup folder.");
        } catch (const RestoreCancelled &e) {
            // The player's own choice, said calmly rather than as a failure.
            ok = true;
            // This handler must precede the general one, which would otherwise report the
            // cancellation as a failure. The exception's own text is shown unaltered.
            message = QString::fromUtf8(e.what());
        } catch (const std::exception &) {
            message = notRestoredSentence();
        }
        if (self)
            self->endRestore(ok, message);
    }(this, m_secondPlace, CopyName { kind, name }, std::move(job), label, saveFolder, cancel);
}

void BackupsController::cancelRestore()
{
    if (!canCancelRestore())
        return;
    // Said once: the button goes at once, the sentence comes when the download has ended.
    const std::shared_ptr<RcloneCancel> cancel = std::exchange(m_restoreCancel, {});
    // The figures are not reset, so the last ones known stay under this line until endRestore
    // clears the step.
    m_restoreStep = QStringLiteral("Cancelling\u2026");
    Q_EMIT restoreProgressChanged();
    Q_EMIT stateChanged();
    cancel->cancel();
}

QString BackupsController::restoreWarning(int index) const
{
    if (index < 0 || index >= m_list->rowCount())
        return {};
    const BackupListModel::Row &row = m_list->rows()[std::size_t(index)];
    if (row.missingCount == 0)
        return {};
    QString names = row.missing.join(QStringLiteral(", "));
    // The list of names may be shorter than the count: 5 missing with 3 names listed reads "5
    // files of the saves are missing from it", then the three names and an ellipsis.
    if (row.missingCount > quint64(row.missing.size()))
        names += QStringLiteral(", \u2026");
    const QString count = row.missingCount == 1 ? QStringLiteral("1 file of the saves is")
                                                : QStringLiteral("%1 files of the saves are").arg(row.missingCount);
    return QStringLiteral("This backup is incomplete: %1 missing from it (%2). Restoring it leaves them out of your "
                          "saves.")
        .arg(count, names);
}

QStringList BackupsController::restoreCandidates(int index) const
{
    // Gives paths rather than row numbers, in the order byCloseness returns them.
    QStringList paths;
    for (int row : BackupListModel::byCloseness(m_list->rows(), index))
        paths << m_list->rows()[std::size_t(row)].path;
    return paths;
}

QString BackupsController::timeApart(int index, int other) const
{
    const auto &rows = m_list->rows();
    // Either index out of range, such as -1 for no selection, gives an empty text instead of
    // reading past the rows.
    if (index < 0 || other < 0 || index >= int(rows.size()) || other >= int(rows.size()))
        return {};
    return BackupListModel::timeApart(rows[std::size_t(index)], rows[std::size_t(other)]);
}

} // namespace kestrane
