#include "app/backups_controller.h"

#include "app/backup_verifier.h"

#include "app/backup_list_model.h"
#include "app/dashboard_controller.h"

#include "core/backup_budget.h"
#include "core/backup_library.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "core/progress_relay.h"
#include "core/second_place_manager.h"

#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QHash>
#include <QLocale>
#include <QUrl>

#include <memory>

namespace kestrane {
namespace {

// Sizes of finished backups, which never change once they carry their final name: a page
// opened again, or a refresh, walks only the folders it has not seen. The mirror is
// rebuilt by every refresh and is always walked.
QHash<QString, BackupSize> &sizeCache()
{
    static QHash<QString, BackupSize> cache;
    return cache;
}

// A failure's text as a sentence of the message bar, without its own final full stop.
QString sentenceOf(const char *what)
{
    QString text = QString::fromUtf8(what).trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
}

} // namespace

double BackupsController::restoreProgress() const
{
    if (!m_restoreProgress || !m_isRestoring)
        return 0;
    const backup::CopyProgress &p = *m_restoreProgress;
    if (p.totalBytes > 0)
        return std::min(1.0, double(p.bytes) / double(p.totalBytes));
    return p.totalFiles > 0 ? std::min(1.0, double(p.files) / double(p.totalFiles)) : 0;
}

QString BackupsController::restoreProgressText() const
{
    if (!m_isRestoring)
        return {};
    const QString figures = m_restoreProgress ? DashboardController::progressText(*m_restoreProgress) : QString();
    if (m_restoreStep.isEmpty() || figures.isEmpty())
        return m_restoreStep.isEmpty() ? figures : m_restoreStep;
    return m_restoreStep + QLatin1Char('\n') + figures;
}

QString formatSize(quint64 bytes)
{
    return QString::fromStdString(backup::formatByteSize(bytes));
}

BackupsController::BackupsController(QObject *parent)
    : QObject(parent)
    , m_list(new BackupListModel(this))
{
}

QObject *BackupsController::list() const
{
    return m_list;
}

QVariantList BackupsController::backups() const
{
    QVariantList rows;
    for (int i = 0; i < m_list->rowCount(); ++i)
        rows.append(m_list->rowMap(i));
    return rows;
}

bool BackupsController::isRunActive() const
{
    return (m_backupManager && m_backupManager->isWatching())
        || (m_processManager && m_processManager->isGameRunning());
}

QString BackupsController::spaceText() const
{
    const auto &rows = m_list->rows();
    if (rows.empty() && !m_freeBytes)
        return {};
    quint64 total = 0;
    bool allKnown = true;
    for (const auto &row : rows) {
        if (row.size)
            total += row.size->totalBytes;
        else
            allKnown = false;
    }
    const bool one = rows.size() == 1;
    const QString count = one ? QStringLiteral("1 backup")
                              : QStringLiteral("%1 backups").arg(QLocale().toString(qulonglong(rows.size())));
    const QString take = one ? QStringLiteral("takes") : QStringLiteral("take");
    QString text = allKnown ? QStringLiteral("%1 %2 %3").arg(count, take, formatSize(total))
                            : QStringLiteral("%1 %2 %3 so far, measuring\u2026").arg(count, take, formatSize(total));
    if (m_freeBytes)
        text += QStringLiteral(" \u00B7 %1 free on this drive").arg(formatSize(*m_freeBytes));
    return text;
}

QString BackupsController::budgetText() const
{
    if (!m_budget)
        return {};
    const QString dot = QStringLiteral(" \u00B7 ");
    QString text = QStringLiteral("Launch copies %1").arg(formatSize(m_budget->launch)) + dot
        + QStringLiteral("Manual %1").arg(formatSize(m_budget->manual));
    if (m_budget->safety > 0)
        text += dot + QStringLiteral("Safety %1").arg(formatSize(m_budget->safety));
    text += dot + QStringLiteral("History %1").arg(formatSize(m_budget->history));
    if (m_freeBytes)
        text += dot + QStringLiteral("%1 free").arg(formatSize(*m_freeBytes));
    return text;
}

QString BackupsController::keepNextText() const
{
    if (!m_budget || !m_config)
        return {};
    if (m_config->keepPolicy().keepsEverything())
        return QStringLiteral("Kestrane keeps every copy. To let old launch copies go by themselves, choose a keep "
                              "policy in Settings.");
    if (m_budget->next.empty())
        return QStringLiteral("The next launch copy removes nothing: every copy is within your keep policy.");
    QStringList names;
    for (const std::string &path : m_budget->next) {
        const auto name = backup::parseBackupName(fileops::toUtf8(fileops::fromUtf8(path).filename()));
        const QDateTime at = name
            ? QDateTime::fromString(QString::fromStdString(name->timestamp), QStringLiteral("yyyyMMdd_HHmmss"))
            : QDateTime();
        names << (at.isValid() ? QLocale().toString(at, QStringLiteral("d MMM yyyy HH:mm")) : QString());
    }
    if (names.size() == 1)
        return QStringLiteral("The next launch copy removes, by your keep policy, the launch copy of %1.")
            .arg(names.first());
    return QStringLiteral("The next launch copy removes, by your keep policy, %1 launch copies, the oldest of %2.")
        .arg(QLocale().toString(qsizetype(names.size())), names.first());
}

QObject *BackupsController::config() const
{
    return m_config.data();
}

QObject *BackupsController::backupManager() const
{
    return m_backupManager.data();
}

QObject *BackupsController::processManager() const
{
    return m_processManager.data();
}

QObject *BackupsController::secondPlace() const
{
    return m_secondPlace.data();
}

void BackupsController::setSecondPlace(QObject *places)
{
    m_secondPlace = qobject_cast<SecondPlaceManager *>(places);
    Q_EMIT modelsChanged();
}

void BackupsController::setConfig(QObject *config)
{
    m_config = qobject_cast<ConfigManager *>(config);
    Q_EMIT modelsChanged();
    Q_EMIT stateChanged();
}

void BackupsController::setBackupManager(QObject *manager)
{
    if (m_backupManager)
        disconnect(m_backupManager, nullptr, this, nullptr);
    m_backupManager = qobject_cast<BackupManager *>(manager);
    if (m_backupManager)
        connect(m_backupManager, &BackupManager::changed, this, &BackupsController::stateChanged);
    Q_EMIT modelsChanged();
    Q_EMIT stateChanged();
}

void BackupsController::setProcessManager(QObject *manager)
{
    if (m_processManager)
        disconnect(m_processManager, nullptr, this, nullptr);
    m_processManager = qobject_cast<GameProcessManager *>(manager);
    if (m_processManager)
        connect(m_processManager, &GameProcessManager::changed, this, &BackupsController::stateChanged);
    Q_EMIT modelsChanged();
    Q_EMIT stateChanged();
}

QString BackupsController::saveFolder() const
{
    return m_config && m_config->saveDirectory() ? *m_config->saveDirectory() : QString();
}

QString BackupsController::restoreBlockedReason() const
{
    if (m_processManager && m_processManager->isGameRunning())
        return QStringLiteral("Close the game to restore a backup.");
    if (m_isRestoring)
        return QStringLiteral("A restore is running.");
    if (m_backupManager && m_backupManager->isManualBackupRunning())
        return QStringLiteral("Wait for the manual backup to finish.");
    if (!m_config || !m_config->saveDirectory() || !m_config->backupDirectory())
        return QStringLiteral("Set the save and backup folders first.");
    return {};
}

void BackupsController::refresh()
{
    if (!m_config || !m_config->backupDirectory())
        return;
    const std::string folder = m_config->backupDirectory()->toStdString();
    const quint64 generation = ++m_scanGeneration;
    m_isScanning = true;
    Q_EMIT stateChanged();
    [](QPointer<BackupsController> self, QPointer<BackupManager> manager, std::string folder,
        quint64 generation) -> QCoro::Task<> {
        const BackupLibrary library(manager);
        BackupLibrary::Listing listing;
        try {
            listing = co_await library.listNames(folder);
        } catch (const std::exception &e) {
            qDebug().noquote() << "Could not list the backups: " + QString::fromStdString(e.what());
        }
        // A later scan, or a page that has gone, makes this result stale.
        if (!self || generation != self->m_scanGeneration)
            co_return;
        for (const auto &[path, record] : listing.readings)
            BackupVerifier::rememberReading(QString::fromStdString(path), { record, false });
        std::vector<BackupListModel::Row> rows;
        rows.reserve(listing.entries.size());
        for (const BackupEntry &entry : listing.entries) {
            BackupListModel::Row row = BackupListModel::rowOf(entry);
            if (entry.kind != BackupKind::Mirror) {
                const auto cached = sizeCache().constFind(row.path);
                if (cached != sizeCache().constEnd())
                    row.size = *cached;
            }
            rows.push_back(std::move(row));
        }
        self->m_list->setRows(std::move(rows));
        self->m_freeBytes = listing.freeBytes;
        Q_EMIT self->stateChanged();
        Q_EMIT self->spaceChanged();
        co_await self->measureSizes(generation, folder);
        if (!self || generation != self->m_scanGeneration || !self->m_config)
            co_return;
        // After the sizes, which the list shows first: the one walk that tells shared files apart.
        try {
            const QDateTime now = manager ? manager->clock()() : QDateTime::currentDateTime();
            const DriveBudget budget
                = co_await runOnWorker([folder, policy = self->m_config->keepPolicy(),
                                           now = now.toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString()] {
                      return measureBudget(folder, policy, now);
                  });
            if (!self || generation != self->m_scanGeneration)
                co_return;
            self->m_budget = budget;
            Q_EMIT self->spaceChanged();
        } catch (const std::exception &e) {
            qDebug().noquote() << "Could not measure what the backups take: " + QString::fromStdString(e.what());
        }
    }(this, m_backupManager, folder, generation);
}

QCoro::Task<> BackupsController::measureSizes(quint64 generation, std::string backupFolder)
{
    QPointer<BackupsController> self(this);
    const BackupLibrary library(m_backupManager);
    // What the walks find is written to the catalog once, at the end, even when the listing
    // is cut short: not once per backup.
    auto records = std::make_shared<backup::RecordBatch>(std::move(backupFolder));
    bool measuredAll = false;
    // Top to bottom, one folder at a time off the GUI thread; the list stays usable.
    for (int row = 0;; ++row) {
        if (!self || generation != self->m_scanGeneration)
            break;
        const auto &rows = self->m_list->rows();
        if (row >= int(rows.size())) {
            measuredAll = true;
            break;
        }
        if (rows[std::size_t(row)].size)
            continue;
        const std::string path = rows[std::size_t(row)].path.toStdString();
        const bool isMirror = rows[std::size_t(row)].kind == BackupKind::Mirror;
        const BackupSize size = co_await library.measure(path, records);
        if (!self || generation != self->m_scanGeneration)
            break;
        if (!isMirror)
            sizeCache().insert(QString::fromStdString(path), size);
        self->m_list->setSize(row, size);
        Q_EMIT self->spaceChanged();
    }
    if (measuredAll && self && generation == self->m_scanGeneration) {
        self->m_isScanning = false;
        Q_EMIT self->stateChanged();
    }
    // On the backup queue, after the copies and checks before it: the page does not wait.
    co_await library.saveRecords(records);
}

void BackupsController::openFolder(const QString &path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void BackupsController::beginRestore(RestoreJob &job)
{
    m_restoreProgress.reset();
    m_restoreStep.clear();
    Q_EMIT restoreProgressChanged();
    job.progress = relayProgress(this, [this](const backup::CopyProgress &progress) {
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
    m_isRestoring = false;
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
    const QVariantMap row = m_list->rowMap(index);
    RestoreJob job { row.value(QStringLiteral("path")).toString().toStdString() };
    const QString label
        = QStringLiteral("%1 backup of %2, %3")
              .arg(row.value(QStringLiteral("kind")).toString(), row.value(QStringLiteral("date")).toString(),
                  row.value(QStringLiteral("time")).toString());
    const QString saveFolder = *m_config->saveDirectory();
    beginRestore(job);
    [](QPointer<BackupsController> self, QPointer<BackupManager> manager, RestoreJob job, QString label,
        QString saveFolder) -> QCoro::Task<> {
        bool ok = false;
        QString message;
        try {
            const RestoreResult result = co_await manager->restoreBackup(std::move(job));
            ok = true;
            message = restoredSentence(label, saveFolder, result);
        } catch (const GameRunningError &) {
            message = QStringLiteral("The game is running: close it to restore a backup. Your saves were not changed.");
        } catch (const std::exception &e) {
            message = QStringLiteral("%1. Your saves were not changed.").arg(sentenceOf(e.what()));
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
    beginRestore(job);
    [](QPointer<BackupsController> self, QPointer<SecondPlaceManager> places, CopyName copy, RestoreJob job,
        QString label, QString saveFolder) -> QCoro::Task<> {
        bool ok = false;
        QString message;
        try {
            const RemoteRestoreResult result
                = co_await places->restoreFromThere(copy, std::move(job), [self](const QString &step) {
                      if (!self)
                          return;
                      // Each step's figures start from nothing.
                      self->m_restoreStep = step;
                      self->m_restoreProgress.reset();
                      Q_EMIT self->restoreProgressChanged();
                  });
            ok = true;
            message = restoredSentence(label, saveFolder, result.restore);
            if (!result.standIn.isEmpty() && !result.restore.safetyCopy.empty())
                message = QStringLiteral("Restored the %1. The backup drive is not there, so your previous saves are "
                                         "kept beside them, in %2.")
                              .arg(label, QDir::toNativeSeparators(QString::fromStdString(result.restore.safetyCopy)));
            else if (result.kept)
                message += QStringLiteral(" The backup is on this PC again, in the backup folder.");
        } catch (const GameRunningError &) {
            message = QStringLiteral("The game is running: close it to restore a backup. Your saves were not changed.");
        } catch (const std::exception &e) {
            message = QStringLiteral("%1. Your saves were not changed.").arg(sentenceOf(e.what()));
        }
        if (self)
            self->endRestore(ok, message);
    }(this, m_secondPlace, CopyName { kind, name }, std::move(job), label, saveFolder);
}

QString BackupsController::deleteQuestion(int index) const
{
    if (index < 0 || index >= m_list->rowCount())
        return {};
    const BackupListModel::Row &row = m_list->rows()[std::size_t(index)];
    const QString size = row.size ? QStringLiteral(" (%1)").arg(formatSize(row.size->totalBytes)) : QString();
    return QStringLiteral("The %1 backup of %2, %3%4 will be removed from the disk. This cannot be undone.")
        .arg(row.kindText, row.date, row.time, size);
}

QString BackupsController::restoreWarning(int index) const
{
    if (index < 0 || index >= m_list->rowCount())
        return {};
    const BackupListModel::Row &row = m_list->rows()[std::size_t(index)];
    if (row.missingCount == 0)
        return {};
    QString names = row.missing.join(QStringLiteral(", "));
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
    QStringList paths;
    for (int row : BackupListModel::byCloseness(m_list->rows(), index))
        paths << m_list->rows()[std::size_t(row)].path;
    return paths;
}

QString BackupsController::timeApart(int index, int other) const
{
    const auto &rows = m_list->rows();
    if (index < 0 || other < 0 || index >= int(rows.size()) || other >= int(rows.size()))
        return {};
    return BackupListModel::timeApart(rows[std::size_t(index)], rows[std::size_t(other)]);
}

void BackupsController::remove(int index)
{
    if (index < 0 || index >= m_list->rowCount() || !m_backupManager || m_isDeleting || m_isRestoring)
        return;
    const BackupListModel::Row row = m_list->rows()[std::size_t(index)];
    if (row.kind == BackupKind::Mirror && isRunActive()) {
        Q_EMIT deleteFinished(false, QStringLiteral("The latest mirror is in use while the game runs."));
        return;
    }
    m_isDeleting = true;
    Q_EMIT stateChanged();
    [](QPointer<BackupsController> self, QPointer<BackupManager> manager, BackupListModel::Row row) -> QCoro::Task<> {
        bool ok = false;
        QString message;
        try {
            co_await manager->deleteBackup(row.path.toStdString());
            ok = true;
            message = QStringLiteral("Deleted the %1.").arg(BackupListModel::spokenName(row));
        } catch (const std::exception &e) {
            message = QStringLiteral("%1.").arg(sentenceOf(e.what()));
        }
        sizeCache().remove(row.path);
        qDebug().noquote() << message;
        if (!self)
            co_return;
        self->m_isDeleting = false;
        Q_EMIT self->stateChanged();
        Q_EMIT self->deleteFinished(ok, message);
        self->refresh();
    }(this, m_backupManager, row);
}

} // namespace kestrane
