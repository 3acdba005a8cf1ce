#include "app/backups_controller.h"

#include "base/backup_catalog.h"
#include "base/restore.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "core/worker.h"

#include <QDateTime>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QUrl>

#include <functional>
#include <stdexcept>

namespace kestrane {
namespace {

QString kindText(BackupKind kind)
{
    switch (kind) {
    case BackupKind::Launch:
        return QStringLiteral("Launch");
    case BackupKind::Manual:
        return QStringLiteral("Manual");
    case BackupKind::Mirror:
        return QStringLiteral("Mirror");
    case BackupKind::BeforeRestore:
        return QStringLiteral("Before restore");
    }
    return {};
}

QVariantMap rowOf(const BackupEntry &entry)
{
    const QDateTime time
        = QDateTime::fromString(QString::fromStdString(entry.timestamp), QStringLiteral("yyyyMMdd_HHmmss"));
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    return {
        { QStringLiteral("kind"), kindText(entry.kind) },
        { QStringLiteral("date"),
            time.isValid() ? english.toString(time.date(), QStringLiteral("d MMM yyyy")) : QString() },
        { QStringLiteral("time"), time.isValid() ? time.toString(QStringLiteral("HH:mm:ss")) : QString() },
        { QStringLiteral("files"), QVariant::fromValue(qulonglong(entry.fileCount)) },
        { QStringLiteral("size"), formatSize(entry.totalBytes) },
        { QStringLiteral("path"), QDir::toNativeSeparators(QString::fromStdString(entry.path)) },
    };
}

// A restore refused because the game's process exists.
struct GameRunningError : std::runtime_error {
    GameRunningError()
        : std::runtime_error("the game is running")
    {
    }
};

} // namespace

QString formatSize(quint64 bytes)
{
    static const char *units[] = { "B", "KB", "MB", "GB", "TB" };
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    const int decimals = unit == 0 || value >= 10.0 ? 0 : 1;
    return QStringLiteral("%1 %2").arg(value, 0, 'f', decimals).arg(QLatin1String(units[unit]));
}

BackupsController::BackupsController(QObject *parent)
    : QObject(parent)
{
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
    [](QPointer<BackupsController> self, std::string folder, quint64 generation) -> QCoro::Task<> {
        std::vector<BackupEntry> entries;
        try {
            auto scan = [folder] { return listBackups(folder); };
            entries = co_await runOnWorker(scan);
        } catch (const std::exception &e) {
            qDebug().noquote() << "Could not list the backups: " + QString::fromStdString(e.what());
        }
        // A later scan, or a page that has gone, makes this result stale.
        if (!self || generation != self->m_scanGeneration)
            co_return;
        QVariantList rows;
        for (const BackupEntry &entry : entries)
            rows.append(rowOf(entry));
        self->m_backups = rows;
        self->m_isScanning = false;
        Q_EMIT self->stateChanged();
    }(this, folder, generation);
}

void BackupsController::openFolder(const QString &path)
{
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void BackupsController::restore(int index)
{
    if (index < 0 || index >= m_backups.size() || !restoreBlockedReason().isEmpty() || !m_backupManager)
        return;
    const QVariantMap row = m_backups.at(index).toMap();
    RestoreRequest request { row.value(QStringLiteral("path")).toString().toStdString(),
        m_config->saveDirectory()->toStdString(), m_config->backupDirectory()->toStdString(),
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString() };
    request.stop = m_backupManager->stopFlag();
    const QString label
        = QStringLiteral("%1 backup of %2, %3")
              .arg(row.value(QStringLiteral("kind")).toString(), row.value(QStringLiteral("date")).toString(),
                  row.value(QStringLiteral("time")).toString());
    // The game may have been started elsewhere since the last look: the process list is
    // read again on the backup queue, right before the restore touches the save folder.
    std::function<bool()> gameRuns
        = m_processManager ? m_processManager->gameProcessProbe() : std::function<bool()>([] { return false; });
    m_isRestoring = true;
    Q_EMIT stateChanged();
    [](QPointer<BackupsController> self, QPointer<BackupManager> manager, RestoreRequest request, QString label,
        std::function<bool()> gameRuns) -> QCoro::Task<> {
        bool ok = false;
        QString message;
        try {
            auto work = [request, gameRuns] {
                if (gameRuns())
                    throw GameRunningError();
                return restoreBackup(request);
            };
            co_await manager->runExclusive(work);
            ok = true;
            message = QStringLiteral("Restored the %1. Your previous saves are kept under before-restore.").arg(label);
        } catch (const GameRunningError &) {
            message = QStringLiteral("The game is running: close it to restore a backup. Your saves were not changed.");
        } catch (const std::exception &e) {
            message = QStringLiteral("Restore failed: %1. Your saves were not changed.")
                          .arg(QString::fromStdString(e.what()));
        }
        qDebug().noquote() << message;
        if (!self)
            co_return;
        self->m_isRestoring = false;
        Q_EMIT self->stateChanged();
        Q_EMIT self->restoreFinished(ok, message);
        self->refresh();
    }(this, m_backupManager, std::move(request), label, std::move(gameRuns));
}

} // namespace kestrane
