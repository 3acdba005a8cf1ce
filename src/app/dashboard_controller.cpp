#include "app/dashboard_controller.h"

#include "app/application.h"
#include "app/view_presence.h"
#include "core/process_manager.h"

#include <QDebug>
#include <QLocale>
#include <QQmlEngine>

#include <algorithm>

namespace kestrane {

DashboardController::DashboardController(QObject *parent)
    : QObject(parent)
{
}

void DashboardController::attach(BackupManager *backups, GameProcessManager *process)
{
    if (m_backups)
        disconnect(m_backups, nullptr, this, nullptr);
    if (m_process)
        disconnect(m_process, nullptr, this, nullptr);
    m_backups = backups;
    m_process = process;
    if (m_backups) {
        connect(m_backups, &BackupManager::changed, this, &DashboardController::refresh);
        connect(m_backups, &BackupManager::manualProgressChanged, this, [this] {
            m_progress = m_backups->manualProgress();
            Q_EMIT progressChanged();
        });
    }
    if (m_process) {
        connect(m_process, &GameProcessManager::changed, this, &DashboardController::refresh);
        connect(m_process, &GameProcessManager::launchFailed, this,
            [this](const QString &message) { report(message, false); });
    }
    refresh();
}

void DashboardController::componentComplete()
{
    const QQmlEngine *engine = qmlEngine(this);
    if (Application *app = engine ? Application::of(engine) : nullptr)
        attach(app->backupManager(), app->processManager());
}

void DashboardController::setFactsOverride(std::function<DashboardFacts(DashboardFacts)> adjust)
{
    m_factsOverride = std::move(adjust);
    refresh();
}

void DashboardController::refresh()
{
    const bool wasRunning = m_process && m_facts.gameRunning;
    DashboardFacts facts;
    if (m_process)
        facts.gameRunning = m_process->isGameRunning();
    if (m_backups) {
        facts.lastBackupTime = m_backups->lastBackupTime();
        facts.totalBackups = m_backups->totalBackupsSession();
        facts.manualBackupRunning = m_backups->isManualBackupRunning();
        facts.lastFailureTime = m_backups->lastFailureTime();
        facts.unprotected = facts.gameRunning && m_backups->isUnprotected();
    }
    m_facts = m_factsOverride ? m_factsOverride(facts) : facts;
    if (!isManualBackupRunning() && m_progress) {
        m_progress.reset();
        Q_EMIT progressChanged();
    }
    Q_EMIT changed();
    // The window returns at the end of a run: what went wrong while it was hidden is told now.
    if (wasRunning && !m_facts.gameRunning && m_backups && !m_backups->runProblems().isEmpty())
        report(m_backups->runProblems().join(QLatin1Char(' ')), false);
}

double DashboardController::manualProgress() const
{
    if (!m_progress || !isManualBackupRunning())
        return 0;
    if (m_progress->totalBytes > 0)
        return std::min(1.0, double(m_progress->bytes) / double(m_progress->totalBytes));
    return m_progress->totalFiles > 0 ? std::min(1.0, double(m_progress->files) / double(m_progress->totalFiles)) : 0;
}

QString DashboardController::manualProgressText() const
{
    return m_progress && isManualBackupRunning() ? progressText(*m_progress) : QString();
}

QString DashboardController::progressText(const backup::CopyProgress &progress)
{
    const QLocale locale(QLocale::English, QLocale::UnitedStates);
    // Both byte figures in the unit of the total, so that they read as one fraction.
    struct Unit {
        const char *name;
        double size;
    };
    const Unit units[] = { { "GB", 1024.0 * 1024 * 1024 }, { "MB", 1024.0 * 1024 }, { "KB", 1024.0 }, { "B", 1 } };
    Unit unit = units[3];
    for (const Unit &u : units) {
        if (double(progress.totalBytes) >= u.size) {
            unit = u;
            break;
        }
    }
    const int decimals = unit.size >= 1024.0 * 1024 * 1024 ? 1 : 0;
    const auto amount = [&](std::uint64_t bytes) { return locale.toString(double(bytes) / unit.size, 'f', decimals); };
    return QStringLiteral("%1 of %2 files \u00b7 %3 of %4 %5")
        .arg(locale.toString(qulonglong(progress.files)), locale.toString(qulonglong(progress.totalFiles)),
            amount(progress.bytes), amount(progress.totalBytes), QString::fromLatin1(unit.name));
}

void DashboardController::report(const QString &text, bool success)
{
    showMessage(this, text, success);
}

QString DashboardController::lastFailureText() const
{
    return m_facts.lastFailureTime
        ? QStringLiteral("failed at ") + m_facts.lastFailureTime->toString(QStringLiteral("HH:mm:ss"))
        : QString();
}

QString DashboardController::gameStatusText() const
{
    return m_facts.gameRunning ? QStringLiteral("RUNNING") : QStringLiteral("STOPPED");
}

QString DashboardController::gameStatusNote() const
{
    return m_facts.gameRunning && m_facts.unprotected ? QStringLiteral("Unprotected: no backup of this run yet")
                                                      : QString();
}

QString DashboardController::lastBackupText() const
{
    return m_facts.lastBackupTime ? m_facts.lastBackupTime->toString(QStringLiteral("HH:mm:ss"))
                                  : QStringLiteral("Never");
}

QString DashboardController::sessionBackupsText() const
{
    return QString::number(m_facts.totalBackups);
}

void DashboardController::launchGame()
{
    if (m_process && !m_facts.gameRunning)
        m_process->launch();
}

std::optional<BarMessage> DashboardController::manualBackupMessage(const ManualBackupResult &result)
{
    using Outcome = ManualBackupResult::Outcome;
    switch (result.outcome) {
    case Outcome::Created:
        if (result.failedEntries > 0) {
            const QString files = result.failedEntries == 1 ? QStringLiteral("1 file")
                                                            : QStringLiteral("%1 files").arg(result.failedEntries);
            return BarMessage { QStringLiteral("Manual backup incomplete: %1 could not be copied (%2). It is not "
                                               "counted as a backup.")
                                    .arg(files, result.firstFailure),
                false };
        }
        if (result.skippedFiles == 0)
            return BarMessage { QStringLiteral("Manual backup created successfully."), true };
        if (result.skippedFiles == 1)
            return BarMessage { QStringLiteral("Manual backup created, 1 file in use was skipped."), true };
        return BarMessage {
            QStringLiteral("Manual backup created, %1 files in use were skipped.").arg(result.skippedFiles), true
        };
    case Outcome::NotConfigured:
        return BarMessage { QStringLiteral("No backup was made: the game, its save folder or the backup folder "
                                           "no longer exists. Check the settings."),
            false };
    case Outcome::AlreadyRunning:
        break; // the backup that runs reports for itself
    }
    return std::nullopt;
}

BarMessage DashboardController::manualBackupFailure(const QString &reason)
{
    return { QStringLiteral("Manual backup failed: ") + reason, false };
}

QCoro::Task<> DashboardController::runManualBackup()
{
    if (isManualBackupRunning() || (!m_manualBackup && !m_backups))
        co_return;
    m_manualBackupPending = true;
    Q_EMIT changed();

    QPointer<DashboardController> self(this);
    std::optional<BarMessage> message;
    try {
        const ManualBackupResult result = co_await (m_manualBackup ? m_manualBackup() : m_backups->takeManualBackup());
        message = manualBackupMessage(result);
    } catch (const std::exception &e) {
        qDebug().noquote() << "Error taking manual backup: " + QString::fromStdString(e.what());
        message = manualBackupFailure(QString::fromStdString(e.what()));
    }
    if (!self)
        co_return;
    m_manualBackupPending = false;
    m_progress.reset();
    Q_EMIT progressChanged();
    Q_EMIT changed();
    // Only a dashboard that is still part of the window reports; a covered one still is.
    if (message)
        showMessage(this, message->text, message->success);
}

} // namespace kestrane
