#include "app/dashboard_controller.h"

#include "app/application.h"
#include "app/view_presence.h"
#include "core/backup_library.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "core/second_place_manager.h"

#include <QDebug>
#include <QDir>
#include <QLocale>
#include <QQmlEngine>
#include <QTimer>

#include <algorithm>

namespace kestrane {

DashboardController::DashboardController(QObject *parent)
    : QObject(parent)
    , m_ageTimer(new QTimer(this))
{
    // "12 min ago" moves on while the window is open.
    m_ageTimer->setInterval(30 * 1000);
    connect(m_ageTimer, &QTimer::timeout, this, &DashboardController::changed);
    m_ageTimer->start();
}

void DashboardController::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    Q_EMIT changed();
}

// Replaces the known time whatever it was, even with none. findNewestOnDrive calls it just for a
// later time.
void DashboardController::setNewestOnDrive(std::optional<QDateTime> time)
{
    m_newestOnDrive = std::move(time);
    Q_EMIT changed();
}

void DashboardController::findNewestOnDrive(const QString &backupFolder)
{
    if (backupFolder.isEmpty())
        return;
    [](QPointer<DashboardController> self, QPointer<BackupManager> manager, std::string folder) -> QCoro::Task<> {
        const BackupLibrary library(manager);
        std::optional<QDateTime> newest;
        try {
            const BackupLibrary::Listing listing = co_await library.listNames(folder);
            std::string latest;
            for (const BackupEntry &entry : listing.entries) {
                // A safety copy taken before a restore holds the saves as they were, not a
                // backup; an incomplete copy was said not to count.
                if (entry.kind != BackupKind::BeforeRestore && !entry.uncounted && entry.timestamp > latest)
                    latest = entry.timestamp;
            }
            const QDateTime time
                = QDateTime::fromString(QString::fromStdString(latest), QStringLiteral("yyyyMMdd_HHmmss"));
            if (time.isValid())
                newest = time;
        } catch (const std::exception &e) {
            qDebug().noquote() << "Could not list the backups: " + QString::fromStdString(e.what());
        }
        if (self && newest && (!self->m_newestOnDrive || *self->m_newestOnDrive < *newest))
            self->setNewestOnDrive(newest);
    }(this, m_backups, backupFolder.toStdString());
}

QString DashboardController::problemText() const
{
    if (m_kept.isEmpty())
        return m_problem;
    return m_problem.isEmpty() ? m_kept : m_problem + QLatin1Char(' ') + m_kept;
}

void DashboardController::dismissProblem()
{
    if (m_problem.isEmpty() && m_kept.isEmpty())
        return;
    if (m_problemSource == ProblemSource::Run)
        m_dismissedRunProblems = m_problem;
    if (m_problemSource == ProblemSource::SecondPlace)
        m_dismissedPlaceProblem = m_problem;
    m_problem.clear();
    // Read once is enough: another view of the dashboard does not bring them back.
    if (!m_kept.isEmpty() && m_backups)
        m_backups->dismissKeptProblems();
    m_kept.clear();
    Q_EMIT changed();
}

QDateTime DashboardController::now() const
{
    if (m_clock)
        return m_clock();
    return m_backups ? m_backups->clock()() : QDateTime::currentDateTime();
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
        connect(m_process, &GameProcessManager::launchFailed, this, [this](const QString &message) {
            report(message, false);
            m_problemSource = ProblemSource::Launch;
        });
        connect(m_process, &GameProcessManager::backupsUnavailable, this, [this](const QString &message) {
            m_launchQuestion = message;
            Q_EMIT changed();
        });
    }
    refresh();
}

void DashboardController::attachSecondPlace(SecondPlaceManager *places)
{
    if (m_places)
        disconnect(m_places, nullptr, this, nullptr);
    m_places = places;
    if (m_places)
        connect(m_places, &SecondPlaceManager::changed, this, &DashboardController::refresh);
    refresh();
}

void DashboardController::componentComplete()
{
    const QQmlEngine *engine = qmlEngine(this);
    if (Application *app = engine ? Application::of(engine) : nullptr) {
        attach(app->backupManager(), app->processManager());
        attachSecondPlace(app->secondPlace());
        if (app->config() && app->config()->backupDirectory())
            findNewestOnDrive(*app->config()->backupDirectory());
    }
}

// The function gets the facts just gathered and returns those to show. It is applied on every
// refresh, and an empty function turns it off.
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
        facts.newestCountedCopy = m_backups->newestCountedCopy();
        facts.manualBackupRunning = m_backups->isManualBackupRunning();
        facts.lastFailureTime = m_backups->lastFailureTime();
        facts.skippedFiles = m_backups->lastSkippedFiles();
        facts.unprotected = facts.gameRunning && m_backups->isUnprotected();
    }
    if (m_process)
        facts.withoutBackups = m_process->isRunWithoutBackups();
    m_facts = m_factsOverride ? m_factsOverride(facts) : facts;
    // A good copy begun since the problem was told answers it.
    if (!m_problem.isEmpty() && (m_problemSource == ProblemSource::Told || m_problemSource == ProblemSource::Launch)
        && m_facts.newestCountedCopy > m_problemAtCopy)
        m_problem.clear();
    // A game seen after all (started another way) was launched.
    if (m_problemSource == ProblemSource::Launch && !wasRunning && m_facts.gameRunning)
        m_problem.clear();
    // The run's account, as it stands: told while the run goes on (the window may be brought
    // back from the tray) and after it, and answered by the good copy that follows a failure.
    const QString runProblems = m_backups ? m_backups->runProblems().join(QLatin1Char(' ')) : QString();
    if (m_problemSource == ProblemSource::Run && !m_problem.isEmpty()) {
        m_problem = runProblems;
    } else if (m_problem.isEmpty() && !runProblems.isEmpty() && runProblems != m_dismissedRunProblems
        && (m_facts.gameRunning || wasRunning)) {
        m_problem = runProblems;
        m_problemSource = ProblemSource::Run;
    }
    // What keeps copies from leaving the PC, once nothing more pressing is shown; a run of
    // failures is one problem, whatever its copies, and the success that ends it answers it.
    const QString placeProblem = m_places ? m_places->problem() : QString();
    if (placeProblem.isEmpty())
        m_dismissedPlaceProblem.clear();
    if (m_problemSource == ProblemSource::SecondPlace && !m_problem.isEmpty()) {
        m_problem = placeProblem;
    } else if (m_problem.isEmpty() && !placeProblem.isEmpty() && placeProblem != m_dismissedPlaceProblem) {
        m_problem = placeProblem;
        m_problemSource = ProblemSource::SecondPlace;
    }
    // Damage a self-check found and a drive that fills, told outside a run: they stand beside
    // whatever else is shown, and only the player or what answers them takes them away.
    m_kept = m_backups ? m_backups->keptProblems().join(QLatin1Char(' ')) : QString();
    if (!isManualBackupRunning() && m_progress) {
        m_progress.reset();
        Q_EMIT progressChanged();
    }
    Q_EMIT changed();
}

// Uses bytes when their total is above zero and file counts otherwise, so a copy of empty files
// still moves the bar. The result stays between 0 and 1 even if the copy passes the total counted
// first.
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

void DashboardController::report(const QString &text, bool success)
{
    if (success) {
        showMessage(this, text, true);
        return;
    }
    // A problem outlasts the transient bar: it stays on the dashboard until it is answered.
    m_problem = text;
    m_problemSource = ProblemSource::Told;
    m_problemAtCopy = m_backups ? m_backups->copiesBegun() : m_facts.newestCountedCopy;
    Q_EMIT changed();
}

QString DashboardController::lastFailureText() const
{
    return m_facts.lastFailureTime
        ? QStringLiteral("failed at ") + m_facts.lastFailureTime->toString(QStringLiteral("HH:mm:ss"))
        : QString();
}

QString DashboardController::gameStatusText() const
{
    // A run whose backups fail goes on while the game runs: it never reads "STOPPED".
    return m_facts.gameRunning ? QStringLiteral("RUNNING") : QStringLiteral("STOPPED");
}

// The session's time wins when both are equal or when the drive gave none. With neither, the
// result is empty and the text reads "Never".
std::optional<QDateTime> DashboardController::newestBackup() const
{
    if (m_facts.lastBackupTime && (!m_newestOnDrive || *m_newestOnDrive <= *m_facts.lastBackupTime))
        return m_facts.lastBackupTime;
    return m_newestOnDrive;
}

QString DashboardController::gameStatusNote() const
{
    // Short enough for the card; the reason is in the panel below the cards.
    if (m_facts.gameRunning && m_facts.withoutBackups)
        return QStringLiteral("Playing without backups");
    return m_facts.gameRunning && m_facts.unprotected ? QStringLiteral("Unprotected") : QString();
}

QString DashboardController::lastBackupText() const
{
    const auto newest = newestBackup();
    return newest ? newest->toString(QStringLiteral("HH:mm:ss")) : QStringLiteral("Never");
}

QString DashboardController::lastBackupDetail() const
{
    QStringList parts;
    if (const auto newest = newestBackup()) {
        // The card's time may be of another day: a backup found on the drive at start.
        const QDateTime now = this->now();
        parts << backupDayText(*newest, now) << backupAgeText(*newest, now);
    }
    // Files the game held open kept their previous copy: worth a word, not an alarm.
    if (m_facts.lastBackupTime && m_facts.skippedFiles > 0)
        parts << (m_facts.skippedFiles == 1
                ? QStringLiteral("1 file in use kept")
                : QStringLiteral("%1 files in use kept").arg(QLocale().toString(m_facts.skippedFiles)));
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString DashboardController::sessionBackupsText() const
{
    return QString::number(m_facts.totalBackups);
}

void DashboardController::launchGame()
{
    // Goes by the facts of the last refresh, including an override, and not by a new question to
    // the process manager.
    if (m_process && !m_facts.gameRunning)
        m_process->launch();
}

void DashboardController::playWithoutBackups()
{
    if (m_launchQuestion.isEmpty())
        return;
    m_launchQuestion.clear();
    Q_EMIT changed();
    if (m_process && !m_facts.gameRunning)
        m_process->launchWithoutBackups();
}

void DashboardController::cancelLaunch()
{
    if (m_launchQuestion.isEmpty())
        return;
    m_launchQuestion.clear();
    Q_EMIT changed();
}

void DashboardController::cancelManualBackup()
{
    if (m_backups)
        m_backups->cancelManualBackup();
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
        // Which path is gone, when the configuration can say.
        const QQmlEngine *engine = self ? qmlEngine(self) : nullptr;
        const Application *app = engine ? Application::of(engine) : nullptr;
        if (result.outcome == ManualBackupResult::Outcome::NotConfigured && app && app->config()) {
            const QStringList missing = app->config()->missingPathSentences();
            if (!missing.isEmpty())
                message = BarMessage { QStringLiteral("No backup was made. ") + missing.join(QLatin1Char(' ')), false };
        }
    } catch (const std::exception &e) {
        qDebug().noquote() << "Error taking manual backup: " + QString::fromStdString(e.what());
        const QQmlEngine *engine = qmlEngine(this);
        const Application *app = engine ? Application::of(engine) : nullptr;
        const std::string backupFolder = app && app->config() && app->config()->backupDirectory()
            ? app->config()->backupDirectory()->toStdString()
            : std::string();
        message = manualBackupFailure(reasonText(failureOf(e), backupFolder));
    }
    if (!self)
        co_return;
    m_manualBackupPending = false;
    m_progress.reset();
    Q_EMIT progressChanged();
    Q_EMIT changed();
    // Only a dashboard that is still part of the window reports; a covered one still is.
    if (message)
        report(message->text, message->success);
}

} // namespace kestrane
