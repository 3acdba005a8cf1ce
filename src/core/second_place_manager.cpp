/*
 * Queues finished save copies in a ledger and sends them one at a time to the player's rclone
 * remote. Signals from the backup manager put copies into the ledger, and pump() decides whether
 * there is work and starts uploadWaiting(), the coroutine that empties the queue and then applies
 * the keep policy on the remote. A failure leaves the copy queued and arms a retry timer, which
 * leads back to pump(). Nothing is queued or sent until start() has loaded the ledger. Since the
 * coroutine is suspended while rclone runs, it checks after its waits whether the manager still
 * exists, has been stopped or has been given another place.
 */
#include "core/second_place_manager.h"

#include "base/backup_layout.h"
#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/second_place_internal.h"
#include "core/worker.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimer>

namespace kestrane {
namespace {

using namespace secondplace;

// Named, never a temporary: GCC 12 mishandles class-type temporaries passed by value into a
// coroutine (a braced list does not even compile there).
const QStringList &listRemotesCommand()
{
    static const QStringList command { QStringLiteral("listremotes") };
    return command;
}

// The year is shown only when it differs from today's. If today is 2 January, 1 January reads
// "yesterday" and 31 December is written with its year, though it is just two days back.
QString dayText(const QDate &day, const QDate &today)
{
    if (day == today)
        return QStringLiteral("today");
    if (day == today.addDays(-1))
        return QStringLiteral("yesterday");
    return QLocale(QLocale::English)
        .toString(day, day.year() == today.year() ? QStringLiteral("d MMM") : QStringLiteral("d MMM yyyy"));
}

} // namespace

SecondPlaceManager::SecondPlaceManager(
    ConfigManager *config, BackupManager *backups, SecondPlaceOptions options, QObject *parent)
    : ObservableModel(parent)
    , m_config(config)
    , m_backups(backups)
    , m_options(std::move(options))
    , m_runner(m_options.runner)
{
    if (!m_runner) {
        const QString folder
            = config && config->configFile() ? QFileInfo(*config->configFile()).absolutePath() : QString();
        m_runner = std::make_shared<ProcessRcloneRunner>(folder);
    }
    m_retryTimer = new QTimer(this);
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &SecondPlaceManager::pump);
    if (m_backups) {
        connect(m_backups, &BackupManager::copyCounted, this, &SecondPlaceManager::copyCounted);
        connect(m_backups, &BackupManager::changed, this, &SecondPlaceManager::followRun);
    }
    if (m_config) {
        // The signal does not say which setting moved, so the place and the policy are each
        // compared with the value last seen. Switching the second place off makes target() empty,
        // which counts as a new place and clears the old problem too.
        connect(m_config, &ConfigManager::changed, this, [this] {
            // A new place: what waited goes there; a problem of the old one is no longer true.
            if (target() != m_lastTarget) {
                m_lastTarget = target();
                m_problem.clear();
                m_problemKind = RemoteProblem::None;
                // Set before pump(), which returns at once when no copy waits and no policy pass
                // is due.
                m_keepDue = true;
                bump();
                pump();
            }
            if (m_config->keepPolicy() != m_lastPolicy) {
                m_lastPolicy = m_config->keepPolicy();
                m_keepDue = true;
                pump();
            }
        });
    }
}

SecondPlaceManager::~SecondPlaceManager()
{
    stopAllWork();
}

QString SecondPlaceManager::ledgerPath() const
{
    if (!m_options.ledgerPath.isEmpty())
        return m_options.ledgerPath;
    if (!m_config || !m_config->configFile())
        return {};
    return QFileInfo(*m_config->configFile()).absoluteDir().filePath(QLatin1String(UploadLedger::fileName));
}

QString SecondPlaceManager::backupFolder() const
{
    return m_config && m_config->backupDirectory() ? *m_config->backupDirectory() : QString();
}

void SecondPlaceManager::start()
{
    m_ledger = UploadLedger(ledgerPath());
    m_ledger.load();
    m_started = true;
    m_keepDue = true;
    // Recorded before any later settings change, so that the first one is compared with the place
    // and policy in force now and not with empty values.
    m_lastTarget = target();
    m_lastPolicy = m_config ? m_config->keepPolicy() : backup::KeepPolicy {};
    bump();
    pump();
}

void SecondPlaceManager::stopAllWork()
{
    // Set before the transfers are cancelled, so that uploadWaiting(), resumed by their end, sees
    // a stop and neither reports a failure nor arms the retry timer.
    m_stopping = true;
    if (m_retryTimer)
        m_retryTimer->stop();
    for (const std::shared_ptr<RcloneCancel> &download : m_downloads)
        download->cancel();
    if (m_runner)
        m_runner->stop();
}

bool SecondPlaceManager::isEnabled() const
{
    return m_config && m_config->secondPlace().enabled && !m_config->secondPlace().remote.isEmpty();
}

QString SecondPlaceManager::target() const
{
    return isEnabled() ? m_config->secondPlace().target() : QString();
}

void SecondPlaceManager::bump()
{
    // placeText() is a method and has no change signal of its own; a new revision number is what
    // tells a view to ask it again.
    ++m_revision;
    notify();
}

void SecondPlaceManager::followRun()
{
    const bool watching = m_backups->isWatching();
    // Only the change of state matters: the old value is swapped out here, so a signal that
    // arrives with the state unchanged falls through both branches to pump().
    const bool wasWatching = std::exchange(m_wasWatching, watching);
    const QString mirrorKind = latin(backup::currentSaveFolder);
    if (watching && !wasWatching) {
        // A new run changes the mirror: the one of the last run can no longer be sent.
        const QList<CopyName> waiting = m_ledger.waiting();
        // Walks a copy of the queue, because remove() changes the ledger's own list during the
        // loop.
        for (const CopyName &copy : waiting) {
            if (copy.kind == mirrorKind)
                m_ledger.remove(copy);
        }
        bump();
    } else if (!watching && wasWatching && isEnabled() && m_started) {
        // The game has ended: its last mirror goes too, named by when the run ended.
        const QList<CopyName> waiting = m_ledger.waiting();
        for (const CopyName &copy : waiting) {
            if (copy.kind == mirrorKind)
                m_ledger.remove(copy);
        }
        // A run that ends at 18:30:05 gives a name with 183005 after the date and before the
        // suffix. Mirrors still waiting were removed just above, so at most one is queued:
        // current-save is a single folder and no longer holds an earlier run's state.
        m_ledger.enqueue({ mirrorKind,
            m_options.clock().toString(QStringLiteral("yyyyMMdd_HHmmss")) + latin(backup::savefileSuffix) });
        bump();
    }
    pump();
}

QString SecondPlaceManager::localPathOf(const CopyName &copy) const
{
    if (copy.kind == latin(backup::currentSaveFolder))
        return QDir(backupFolder()).filePath(copy.kind);
    return QDir(backupFolder()).filePath(copy.kind + QLatin1Char('/') + copy.name);
}

void SecondPlaceManager::copyCounted(const QString &folder)
{
    if (!isEnabled() || !m_started)
        return;
    // The last two parts of the path identify the copy: a folder ending in manual-save/X gives
    // kind "manual-save" and name "X". placeText() splits paths the same way, so both find the
    // same ledger entry.
    const QFileInfo info(folder);
    const CopyName copy { info.dir().dirName(), info.fileName() };
    if (!isSentKind(copy.kind))
        return;
    m_ledger.enqueue(copy);
    bump();
    // A new copy is worth a try at once, even while a failure waits for its retry.
    m_retryTimer->stop();
    pump();
}

QString SecondPlaceManager::placeText(const QString &copyPath) const
{
    const QString where = target();
    if (where.isEmpty())
        return {};
    const QFileInfo info(copyPath);
    const CopyName copy { info.dir().dirName(), info.fileName() };
    // The order decides what is shown: a check under way hides the arrival, and a recorded arrival
    // hides a place in the queue.
    if (copyPath == m_checkingPath)
        return QStringLiteral("Checking it on %1…").arg(where);
    if (const auto arrival = m_ledger.arrival(copy, where)) {
        const QDateTime now = m_options.clock();
        return QStringLiteral("Also on %1 · checked %2").arg(where, dayText(arrival->checked.date(), now.date()));
    }
    if (m_ledger.waiting().contains(copy)) {
        return m_current == copy ? QStringLiteral("Going to %1…").arg(where)
                                 : QStringLiteral("Waiting to go to %1").arg(where);
    }
    return {};
}

QCoro::Task<QStringList> SecondPlaceManager::listRemotes()
{
    const RcloneRun run = co_await m_runner->run(listRemotesCommand());
    QStringList remotes;
    if (!run.ok())
        co_return remotes;
    for (const QString &line : QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QString remote = line.trimmed();
        // Remotes are kept with their colon, as in "onedrive:", which is the form the settings are
        // compared in. A name with a leading dash could be read as an option on a command line.
        if (remote.endsWith(QLatin1Char(':')) && !remote.startsWith(QLatin1Char('-')))
            remotes << remote;
    }
    co_return remotes;
}

QCoro::Task<QString> SecondPlaceManager::checkPlace(SecondPlaceSettings settings)
{
    const QString where = settings.target();
    // Runs the command itself because listRemotes() turns a failure into an empty list, and the
    // error text is needed here for the sentence.
    const RcloneRun listed = co_await m_runner->run(listRemotesCommand());
    if (!listed.ok())
        co_return problemSentence(problemOf(listed), settings.remote, where, lastErrorLine(listed.err));
    QStringList remotes;
    for (const QString &line : QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        remotes << line.trimmed();
    if (settings.remote.isEmpty() || !remotes.contains(settings.remote))
        co_return problemSentence(RemoteProblem::UnknownRemote, settings.remote, where);
    if (settings.folder.contains(QLatin1Char('\n')) || settings.folder.contains(QLatin1Char('\r')))
        co_return QStringLiteral("A folder name cannot hold a line break. Choose another folder.");

    // Making the folder proves the login and that the place can be written to.
    QStringList mkdir { QStringLiteral("mkdir") };
    // The "--" ends the options, so the place is read as a path whatever it begins with.
    mkdir << commonFlags() << QStringLiteral("--") << where;
    const RcloneRun made = co_await m_runner->run(mkdir);
    if (!made.ok())
        co_return problemSentence(problemOf(made), settings.remote, where, lastErrorLine(made.err));

    // Many services say how much room is left; those that do not are taken at their word.
    // Room for at least a typical set of saves.
    if (co_await lacksRoom(settings, 64ULL * 1024 * 1024))
        co_return problemSentence(RemoteProblem::NoRoom, settings.remote, where);
    co_return QString();
}

void SecondPlaceManager::pump()
{
    const bool keepDue = m_keepDue && m_config && !m_config->keepPolicy().keepsEverything();
    // One upload loop runs at a time. A copy queued meanwhile needs no second loop, as the running
    // one reads the ledger again before each copy.
    if (m_uploading || !m_started || m_stopping || !isEnabled() || (m_ledger.waiting().isEmpty() && !keepDue))
        return;
    m_retryTimer->stop();
    uploadWaiting();
}

QCoro::Task<> SecondPlaceManager::uploadWaiting()
{
    // The manager can be destroyed while this coroutine is suspended. No member may be touched
    // after a wait until this pointer has been checked.
    QPointer<SecondPlaceManager> self(this);
    m_uploading = true;
    bump();
    // A snapshot for the whole pass: when the settings no longer equal it, the loop ends and the
    // pump() at the bottom starts afresh with the new ones.
    const SecondPlaceSettings settings = m_config->secondPlace();
    // What the service keeps is asked anew each time: the player may set up the remote again.
    m_hashes.clear();
    // The remote is the player's own choice from their rclone; one that rclone no longer
    // knows is said as such, before any transfer.
    const QStringList remotes = co_await listRemotes();
    if (!self)
        co_return;
    if (m_stopping) {
        // Ended by an exit, perhaps with no event loop left to go on with.
        m_uploading = false;
        co_return;
    }
    bool failed = false;
    if (remotes.isEmpty() || !remotes.contains(settings.remote)) {
        // An empty list has two causes, so the command is run again to tell them apart: NoRclone
        // when rclone did not start, UnknownRemote when it did.
        const RcloneRun probe
            = remotes.isEmpty() ? co_await m_runner->run(listRemotesCommand()) : RcloneRun { true, 0, {}, {} };
        if (!self)
            co_return;
        const RemoteProblem kind = probe.started ? RemoteProblem::UnknownRemote : RemoteProblem::NoRclone;
        fail({ kind, problemSentence(kind, settings.remote, settings.target()) });
        failed = true;
    }
    while (!failed && !m_stopping && !m_ledger.waiting().isEmpty() && m_config->secondPlace() == settings) {
        const CopyName copy = m_ledger.waiting().front();
        m_current = copy;
        bump();
        const Outcome outcome = co_await uploadOne(copy, settings);
        if (!self)
            co_return;
        m_current.reset();
        // The loop goes on to the next copy here, without waiting out the retry period.
        if (outcome == Outcome::Failed && !m_ledger.waiting().contains(copy)) {
            // A mirror that a new run replaced while it was being sent: nothing to tell.
        } else if (outcome == Outcome::Failed) {
            if (!m_stopping)
                fail(m_failure);
            failed = true;
        } else {
            // Sent and dropped copies both leave the queue, but only a sent one proves that the
            // place works and clears the problem.
            m_ledger.remove(copy);
            if (outcome == Outcome::Sent) {
                succeed();
                // Only noted here; the policy is applied once after the queue is empty, not after
                // each copy.
                m_keepDue = m_keepDue || isSentKind(copy.kind);
                if (copy.kind == latin(backup::currentSaveFolder))
                    co_await dropOlderMirrors(copy, settings);
                if (!self)
                    co_return;
            }
        }
        bump();
    }
    if (!failed && !m_stopping && m_keepDue && m_config->secondPlace() == settings) {
        // Cleared before the wait, so that a policy change during the pass sets it again and the
        // pump() below starts another.
        m_keepDue = false;
        co_await keepToPolicy(settings);
        if (!self)
            co_return;
    }
    // Must be cleared before pump(), which does nothing while it is set.
    m_uploading = false;
    if (!m_stopping)
        bump();
    if (failed && !m_stopping)
        m_retryTimer->start(m_options.retryPeriod);
    else if (!m_stopping)
        pump(); // the place changed meanwhile: what waits goes to the new one
}

void SecondPlaceManager::fail(const Failure &failure)
{
    // Three failed tries in a row raise one signal. The later ones still replace the sentence and
    // kind, which views pick up through bump().
    const bool isNew = m_problem.isEmpty();
    m_problem = failure.sentence;
    m_problemKind = failure.kind;
    if (isNew)
        Q_EMIT problemFound(m_problem);
    bump();
}

void SecondPlaceManager::succeed()
{
    // Does not notify; uploadWaiting() calls bump() once the copy is dealt with. The empty
    // sentence makes the next failure count as new.
    m_problem.clear();
    m_problemKind = RemoteProblem::None;
}

} // namespace kestrane
