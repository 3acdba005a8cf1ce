/*
 * Feeds the page that lists the backups, tells what they take on disk and deletes them. A refresh
 * lists names first and shows the rows at once, then measures the missing sizes one by one, and
 * last works out the budget per kind with what the keep policy removes next. Each refresh raises
 * m_scanGeneration, and the coroutines compare it after a wait to drop the results of an older
 * scan. The texts are built on demand from the list, m_freeBytes and m_budget, so the matching
 * signal has to follow a change to these. A delete ends in a new refresh.
 */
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
    // One cache for the whole process, keyed by the row's path, so it outlives the controller. No
    // lock guards it: keep its use on one thread.
    static QHash<QString, BackupSize> cache;
    return cache;
}

} // namespace

QString sentenceOf(const char *what)
{
    // Callers add their own full stop, so all trailing ones go: "Disk full..." becomes "Disk
    // full". Trimming comes first, or a final line break would hide the stop.
    QString text = QString::fromUtf8(what).trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return text;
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

// Builds a fresh copy of the rows at each read. Its notify signal is stateChanged, so a size set
// during a scan shows here only after the next stateChanged.
QVariantList BackupsController::backups() const
{
    QVariantList rows;
    for (int i = 0; i < m_list->rowCount(); ++i)
        rows.append(m_list->rowMap(i));
    return rows;
}

// A manager that is unset or already destroyed counts as not running.
bool BackupsController::isRunActive() const
{
    return (m_backupManager && m_backupManager->isWatching())
        || (m_processManager && m_processManager->isGameRunning());
}

QString BackupsController::spaceText() const
{
    const auto &rows = m_list->rows();
    // With no rows but a known free space the text still appears, as a count of 0 backups.
    if (rows.empty() && !m_freeBytes)
        return {};
    // The total covers the measured rows only; a single row without a size is enough to switch the
    // text to "so far, measuring…".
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
    // Safety copies are named only when they take space; the other kinds are shown even at zero.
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
    // Holds one entry per path, an empty string when the folder name or its timestamp can't be
    // parsed, so that the count in the sentence stays right.
    QStringList names;
    for (const std::string &path : m_budget->next) {
        const auto name = backup::parseBackupName(fileops::toUtf8(fileops::fromUtf8(path).filename()));
        // The timestamp part of the name is read as local time: "20250314_093005" is shown as 14
        // Mar 2025 09:30 in an English locale.
        const QDateTime at = name
            ? QDateTime::fromString(QString::fromStdString(name->timestamp), QStringLiteral("yyyyMMdd_HHmmss"))
            : QDateTime();
        names << (at.isValid() ? QLocale().toString(at, QStringLiteral("d MMM yyyy HH:mm")) : QString());
    }
    if (names.size() == 1)
        return QStringLiteral("The next launch copy removes, by your keep policy, the launch copy of %1.")
            .arg(names.first());
    // Calls the first entry the oldest, so m_budget->next has to be ordered oldest first.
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

// An object of another type casts to null and so clears the pointer. stateChanged follows because
// saveFolder and restoreBlockedReason read the config.
void BackupsController::setConfig(QObject *config)
{
    m_config = qobject_cast<ConfigManager *>(config);
    Q_EMIT modelsChanged();
    Q_EMIT stateChanged();
}

void BackupsController::setBackupManager(QObject *manager)
{
    // Without this the old manager would keep driving stateChanged, and setting the same one twice
    // would connect it twice.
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

// The first reason that holds is the one shown, so the order of the checks is the order of
// precedence.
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
    // Makes a scan still under way stale: if it holds 4 and this one takes 5, it stops at its next
    // comparison.
    const quint64 generation = ++m_scanGeneration;
    m_isScanning = true;
    Q_EMIT stateChanged();
    // The lambda captures nothing and takes all it needs as parameters: these are copied into the
    // coroutine's frame, while captures would die with the temporary lambda at the first
    // suspension.
    [](QPointer<BackupsController> self, QPointer<BackupManager> manager, std::string folder,
        quint64 generation) -> QCoro::Task<> {
        const BackupLibrary library(manager);
        BackupLibrary::Listing listing;
        try {
            listing = co_await library.listNames(folder);
        } catch (const std::exception &e) {
            // After a failure the code goes on with an empty listing, so the page shows no rows
            // instead of those of the previous scan.
            qDebug().noquote() << "Could not list the backups: " + QString::fromStdString(e.what());
        }
        // A later scan, or a page that has gone, makes this result stale.
        if (!self || generation != self->m_scanGeneration)
            co_return;
        // False marks the reading as found by a listing, not made by Kestrane's own check this
        // session.
        for (const auto &[path, record] : listing.readings)
            BackupVerifier::rememberReading(QString::fromStdString(path), { record, false });
        std::vector<BackupListModel::Row> rows;
        rows.reserve(listing.entries.size());
        for (const BackupEntry &entry : listing.entries) {
            BackupListModel::Row row = BackupListModel::rowOf(entry);
            // A row that gets its size here is skipped by measureSizes.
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
        // The config is checked again, as it may have gone during the measuring and its keep
        // policy is read next.
        if (!self || generation != self->m_scanGeneration || !self->m_config)
            co_return;
        // After the sizes, which the list shows first: the one walk that tells shared files apart.
        try {
            // Takes the time from the manager's clock when there is one, in the same format as the
            // timestamps in the backup names.
            const QDateTime now = manager ? manager->clock()() : QDateTime::currentDateTime();
            // Folder, policy and time are captured by value, so the worker does not reach into the
            // controller or the config. If the walk throws, the previous budget stays in place.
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
    // The controller may be destroyed during any wait below, so members are reached through this
    // pointer and not through `this`. The library is a local for the same reason: the records can
    // still be saved afterwards.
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
        // Fetched anew in each round, since a reference kept across the wait could dangle once the
        // rows are replaced.
        const auto &rows = self->m_list->rows();
        if (row >= int(rows.size())) {
            measuredAll = true;
            break;
        }
        if (rows[std::size_t(row)].size)
            continue;
        // Path and kind are copied out before the wait, because the row they come from may be gone
        // after it.
        const std::string path = rows[std::size_t(row)].path.toStdString();
        const bool isMirror = rows[std::size_t(row)].kind == BackupKind::Mirror;
        const BackupSize size = co_await library.measure(path, records);
        // A size from a superseded scan is neither cached nor shown: `row` may now point at a
        // different backup.
        if (!self || generation != self->m_scanGeneration)
            break;
        if (!isMirror)
            sizeCache().insert(QString::fromStdString(path), size);
        self->m_list->setSize(row, size);
        Q_EMIT self->spaceChanged();
    }
    // Only the current scan clears the flag; a superseded one leaves that to its successor, which
    // set it again.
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

QString BackupsController::deleteQuestion(int index) const
{
    if (index < 0 || index >= m_list->rowCount())
        return {};
    const BackupListModel::Row &row = m_list->rows()[std::size_t(index)];
    const QString size = row.size ? QStringLiteral(" (%1)").arg(formatSize(row.size->totalBytes)) : QString();
    // One call with all the arguments fills the placeholders in a single pass, so a "%1" inside a
    // text is not replaced. The size is left out while it is unknown.
    return QStringLiteral("The %1 backup of %2, %3%4 will be removed from the disk. This cannot be undone.")
        .arg(row.kindText, row.date, row.time, size);
}

void BackupsController::remove(int index)
{
    // One delete at a time, and none during a restore; such a call is dropped without a signal.
    if (index < 0 || index >= m_list->rowCount() || !m_backupManager || m_isDeleting || m_isRestoring)
        return;
    // A copy, not a reference: the list may be refilled while the delete waits.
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
        // Runs after a failure too, since a delete that broke off may have changed the folder, and
        // before the check of `self`, since the cache outlives the page.
        sizeCache().remove(row.path);
        qDebug().noquote() << message;
        if (!self)
            co_return;
        // Cleared before the signals go out, so that a handler already sees the delete as over.
        // The refresh follows on failure as well, to show what is really on the disk.
        self->m_isDeleting = false;
        Q_EMIT self->stateChanged();
        Q_EMIT self->deleteFinished(ok, message);
        self->refresh();
    }(this, m_backupManager, row);
}

} // namespace kestrane
