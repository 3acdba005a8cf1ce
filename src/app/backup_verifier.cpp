/*
 * Checks backups against their checksum lists through BackupLibrary and keeps the findings for
 * display. verifyAll, recordChecksums and checkBeforeRestore each start a coroutine; m_isVerifying
 * admits one run at a time, and endRun closes it before the outcome is signalled. Findings go into
 * two process-wide maps keyed by path: one holds full check results, the other bare read-back
 * records, and newerReading decides which of them speaks for a path. A coroutine can outlive its
 * verifier, so it holds the object through a QPointer and the stop flag through a shared pointer.
 */
#include "app/backup_verifier.h"

#include "app/backups_controller.h"
#include "core/backup_library.h"
#include "core/backup_manager.h"
#include "core/progress_relay.h"

#include <QDebug>
#include <QHash>
#include <QLocale>

namespace kestrane {

namespace {

// Shared by every verifier in the process, so results outlast the object that found them. Keys
// compare as plain strings: a copy must be named with the same spelling when it is stored and when
// it is looked up.
QHash<QString, BackupVerifier::Result> &results()
{
    static QHash<QString, BackupVerifier::Result> map;
    return map;
}

QHash<QString, BackupVerifier::Reading> &readings()
{
    static QHash<QString, BackupVerifier::Reading> map;
    return map;
}

// "today 12:03", "12 Mar 2025 12:03".
QString whenText(const QDateTime &when, const QDateTime &now)
{
    // "Today" goes by the calendar date, not by elapsed hours: at 00:05, a check made at 23:55 is
    // shown with its full date.
    const QString time = QLocale().toString(when.time(), QStringLiteral("HH:mm"));
    if (when.date() == now.date())
        return QStringLiteral("today %1").arg(time);
    return QStringLiteral("%1 %2").arg(QLocale().toString(when.date(), QStringLiteral("d MMM yyyy")), time);
}

} // namespace

BackupVerifier::BackupVerifier(QObject *parent)
    : QObject(parent)
    , m_stop(std::make_shared<std::atomic<bool>>(false))
{
}

BackupVerifier::~BackupVerifier()
{
    // A check still running on the queue ends at its next file.
    m_stop->store(true);
}

QObject *BackupVerifier::backupManager() const
{
    return m_backupManager.data();
}

void BackupVerifier::setBackupManager(QObject *manager)
{
    // Without this, a manager that was replaced would go on reporting its self-checks here.
    if (m_backupManager)
        disconnect(m_backupManager, nullptr, this, nullptr);
    // An object of another type becomes null here, and the verifier then works as if it had no
    // manager.
    m_backupManager = qobject_cast<BackupManager *>(manager);
    if (m_backupManager)
        connect(m_backupManager, &BackupManager::selfCheckRecorded, this, [this](const QString &copy, bool intact) {
            // Stamped by the manager's clock and marked as Kestrane's own, which rememberReading
            // uses to keep a later listing from relabelling it.
            rememberReading(copy, { { nowBy(m_backupManager).toSecsSinceEpoch(), intact }, true });
            ++m_revision;
            Q_EMIT resultsChanged();
        });
    Q_EMIT stateChanged();
}

double BackupVerifier::progress() const
{
    // No run is under way, and the division below needs a count above zero.
    if (m_count == 0)
        return 0;
    // Bytes measure the work best; files stand in when the byte total is zero, as with empty
    // files, and with neither total known the share is 0. For the second of four backups, half
    // read, the result is (1 + 0.5) / 4 = 0.375.
    const double within = m_progress.totalBytes ? double(m_progress.bytes) / double(m_progress.totalBytes)
        : m_progress.totalFiles                 ? double(m_progress.files) / double(m_progress.totalFiles)
                                                : 0;
    return (m_index + within) / m_count;
}

QString BackupVerifier::progressText() const
{
    if (!m_isVerifying)
        return {};
    const QString backups
        = m_count > 1 ? QStringLiteral("Backup %1 of %2 \u00B7 ").arg(m_index + 1).arg(m_count) : QString();
    return backups
        + QStringLiteral("%1 of %2 files \u00B7 %3 of %4")
              .arg(m_progress.files)
              .arg(m_progress.totalFiles)
              .arg(formatSize(m_progress.bytes), formatSize(m_progress.totalBytes));
}

std::optional<BackupVerifier::Result> BackupVerifier::resultFor(const QString &path)
{
    const auto it = results().constFind(path);
    if (it == results().constEnd())
        return std::nullopt;
    return *it;
}

void BackupVerifier::remember(const QString &path, const manifest::BackupCheck &check, const QDateTime &when)
{
    // Replaces what was known of this path, so a caller that wants the earlier result has to copy
    // it first, as checkBeforeRestore does.
    results().insert(path, { check, when });
}

QDateTime BackupVerifier::nowBy(const BackupManager *manager)
{
    // Times that are compared or shown together have to come from one clock, and the manager's may
    // be a substituted one. The system clock serves when there is no manager.
    return manager ? manager->clock()() : QDateTime::currentDateTime();
}

QString BackupVerifier::describe(const Result &result, const QDateTime &now)
{
    // The time is given for an intact copy alone; in other states the summary of the check takes
    // its place.
    if (result.check.state != manifest::BackupCheck::State::Intact)
        return QString::fromStdString(result.check.summary());
    return QStringLiteral("Verified %1").arg(whenText(result.when, now));
}

void BackupVerifier::rememberReading(const QString &path, const Reading &reading)
{
    // A listing finds the record Kestrane's own check just wrote: it stays Kestrane's.
    const auto known = readings().constFind(path);
    // The same second in both records means the same reading seen twice, so the origin already
    // noted is kept. A record with another time replaces the entry together with its origin.
    if (!reading.byKestrane && known != readings().constEnd() && known->byKestrane
        && known->record.when == reading.record.when)
        return;
    readings().insert(path, reading);
}

std::optional<BackupVerifier::Reading> BackupVerifier::readingFor(const QString &path)
{
    const auto it = readings().constFind(path);
    if (it == readings().constEnd())
        return std::nullopt;
    return *it;
}

std::optional<BackupVerifier::Reading> BackupVerifier::newerReading(const QString &path)
{
    const auto reading = readingFor(path);
    const auto result = resultFor(path);
    // Compared in whole seconds, and a tie goes to the full result, which can also name files.
    // With a result at second 100, a reading at 100 is passed over and one at 101 is returned.
    if (!reading || (result && result->when.toSecsSinceEpoch() >= reading->record.when))
        return std::nullopt;
    return reading;
}

QString BackupVerifier::describe(const Reading &reading, const QDateTime &now)
{
    const QString when = whenText(QDateTime::fromSecsSinceEpoch(reading.record.when), now);
    if (!reading.record.intact)
        return QStringLiteral("Damaged when read back %1").arg(when);
    return reading.byKestrane ? QStringLiteral("Checked by Kestrane %1").arg(when)
                              : QStringLiteral("Verified %1").arg(when);
}

QString BackupVerifier::statusText(const QString &path) const
{
    // The same choice as in isDamaged, so that the text and the damage mark of a row agree.
    if (const auto reading = newerReading(path))
        return describe(*reading, nowBy(m_backupManager));
    const auto result = resultFor(path);
    return result ? describe(*result, nowBy(m_backupManager)) : QString();
}

QString BackupVerifier::detailsText(const QString &path) const
{
    // Taken from the full result even when a newer reading sets the status, because a reading
    // holds a time and a yes or no, not file names.
    const auto result = resultFor(path);
    if (!result)
        return {};
    QStringList lines;
    for (const std::string &line : result->check.details())
        lines << QString::fromStdString(line);
    return lines.join(QLatin1Char('\n'));
}

bool BackupVerifier::isDamaged(const QString &path) const
{
    if (const auto reading = newerReading(path))
        return !reading->record.intact;
    const auto result = resultFor(path);
    // A bad checksum list counts as damage, while a missing one does not: lacksChecksums reports
    // that.
    return result
        && (result->check.state == manifest::BackupCheck::State::Damaged
            || result->check.state == manifest::BackupCheck::State::BadList);
}

bool BackupVerifier::lacksChecksums(const QString &path) const
{
    const auto result = resultFor(path);
    return result && result->check.state == manifest::BackupCheck::State::NoChecksums;
}

void BackupVerifier::stop()
{
    // This asks for the end and does not wait for it: m_isVerifying stays set until the coroutine
    // has returned from its check and called endRun. A flag set while nothing runs has no effect,
    // since the next run clears it.
    m_stop->store(true);
}

void BackupVerifier::verifyAll(const QStringList &paths)
{
    if (m_isVerifying || paths.isEmpty())
        return;
    // Cleared after the guard above; the other way round, a refused second call would cancel a
    // stop already asked of the running one.
    m_stop->store(false);
    m_isVerifying = true;
    m_index = 0;
    m_count = int(paths.size());
    m_progress = {};
    Q_EMIT stateChanged();
    Q_EMIT progressChanged();
    // The lambda has no captures and takes everything as parameters, because parameters are copied
    // into the coroutine's frame while the lambda itself is gone once this statement ends.
    // Captured values would dangle after the first suspension.
    [](QPointer<BackupVerifier> self, QPointer<BackupManager> manager, QStringList paths,
        std::shared_ptr<std::atomic<bool>> stop) -> QCoro::Task<> {
        int damaged = 0, unchecked = 0, failed = 0;
        bool stopped = false;
        for (int i = 0; i < paths.size() && !stopped; ++i) {
            // The verifier may have been destroyed during the previous check, so the pointer is
            // tested again before it is used.
            if (!self)
                co_return;
            self->m_index = i;
            self->m_progress = {};
            Q_EMIT self->progressChanged();
            // Progress can arrive after the verifier is gone, hence the QPointer and its test
            // inside the callback.
            const backup::ProgressSink relay = relayProgress(self, [self](const backup::CopyProgress &p) {
                if (!self)
                    return;
                self->m_progress = { p.bytes, p.totalBytes, p.files, p.totalFiles };
                Q_EMIT self->progressChanged();
            });
            try {
                const BackupLibrary library(manager);
                const manifest::BackupCheck check = co_await library.check(paths[i].toStdString(), stop, relay);
                stopped = check.state == manifest::BackupCheck::State::Stopped;
                // A stopped check says nothing about the backup, so whatever was known of it
                // before stays. This needs no verifier: a finished check is kept even if the
                // object has gone.
                if (!stopped)
                    remember(paths[i], check, nowBy(manager));
                if (check.state == manifest::BackupCheck::State::Damaged
                    || check.state == manifest::BackupCheck::State::BadList)
                    ++damaged;
                if (check.state == manifest::BackupCheck::State::NoChecksums)
                    ++unchecked;
            } catch (const std::exception &e) {
                // One unreadable backup does not end the run: it is counted, keeps any earlier
                // result, and the loop goes on to the next.
                ++failed;
                qDebug().noquote() << "Could not verify " + paths[i] + ": " + QString::fromStdString(e.what());
            }
            // Announced after each backup, so that results show while the rest are still being
            // read. The counter goes up first, so a listener sees its new value.
            if (self) {
                ++self->m_revision;
                Q_EMIT self->resultsChanged();
            }
        }
        if (!self)
            co_return;
        QString message;
        // One message has to cover the whole run, so the gravest outcome wins: stopped, then
        // damaged, unreadable, without checksums, intact. With 2 damaged and 1 unreadable out of
        // 5, it reads "2 of 5 backups are damaged".
        if (stopped)
            message = QStringLiteral("Verification stopped.");
        else if (damaged)
            // The page highlights the first damaged row.
            message = paths.size() == 1 ? QStringLiteral("The backup is damaged: its Damaged line shows which files.")
                : damaged == 1
                ? QStringLiteral("1 of %1 backups is damaged: it is highlighted in the list.").arg(paths.size())
                : QStringLiteral("%1 of %2 backups are damaged: the first is highlighted in the list.")
                      .arg(damaged)
                      .arg(paths.size());
        else if (failed)
            message = QStringLiteral("%1 backup(s) could not be read; they may have been deleted.").arg(failed);
        else if (unchecked)
            message = QStringLiteral("The backups with checksums are intact; %1 %2 no checksums.")
                          .arg(unchecked)
                          .arg(unchecked == 1 ? QStringLiteral("has") : QStringLiteral("have"));
        else
            message = paths.size() == 1 ? QStringLiteral("The backup is intact.")
                                        : QStringLiteral("All %1 backups are intact.").arg(paths.size());
        qDebug().noquote() << message;
        // Ends the run before the signal, so that a handler of verifyFinished can start another
        // run without being turned away by m_isVerifying.
        self->endRun();
        // Backups without checksums do not make the run a failure; the message alone mentions
        // them.
        Q_EMIT self->verifyFinished(!damaged && !failed && !stopped, message);
    }(this, m_backupManager, paths, m_stop);
}

void BackupVerifier::recordChecksums(const QString &path)
{
    // Shares the guard and the stop flag with the other two kinds of run, so a Stop reaches
    // whichever is under way.
    if (m_isVerifying)
        return;
    m_stop->store(false);
    m_isVerifying = true;
    m_index = 0;
    m_count = 1;
    Q_EMIT stateChanged();
    [](QPointer<BackupVerifier> self, QPointer<BackupManager> manager, QString path,
        std::shared_ptr<std::atomic<bool>> stop) -> QCoro::Task<> {
        bool ok = false;
        QString message;
        try {
            const BackupLibrary library(manager);
            const manifest::BackupCheck check = co_await library.recordChecksums(path.toStdString(), stop);
            // Replaces the stored result, so that lacksChecksums and the status text follow the
            // new check at once. If recording throws, the old result stays.
            remember(path, check, nowBy(manager));
            ok = true;
            message = QStringLiteral("Checksums recorded from the backup's current content.");
        } catch (const std::exception &e) {
            message = QStringLiteral("Could not record checksums: %1").arg(QString::fromStdString(e.what()));
        }
        qDebug().noquote() << message;
        if (!self)
            co_return;
        self->endRun();
        Q_EMIT self->verifyFinished(ok, message);
    }(this, m_backupManager, path, m_stop);
}

void BackupVerifier::checkBeforeRestore(const QString &path, const QStringList &others)
{
    // A refused call emits nothing, so a caller waiting for restoreChecked must not count on an
    // answer while another run is under way.
    if (m_isVerifying)
        return;
    m_stop->store(false);
    m_isVerifying = true;
    m_index = 0;
    m_count = 1;
    m_progress = {};
    Q_EMIT stateChanged();
    [](QPointer<BackupVerifier> self, QPointer<BackupManager> manager, QString path, QStringList others,
        std::shared_ptr<std::atomic<bool>> stop) -> QCoro::Task<> {
        // What a Verify of this session found, for when this check cannot tell.
        const std::optional<Result> earlier = resultFor(path);
        const backup::ProgressSink relay = relayProgress(self, [self](const backup::CopyProgress &p) {
            if (!self)
                return;
            self->m_progress = { p.bytes, p.totalBytes, p.files, p.totalFiles };
            Q_EMIT self->progressChanged();
        });
        std::vector<std::string> candidates;
        for (const QString &other : others)
            candidates.push_back(other.toStdString());
        using State = manifest::BackupCheck::State;
        bool damaged = false;
        bool stopped = false;
        QString details, suggestion, unchecked;
        // A bad list is a fault of the list itself, so the summary comes first to say so, followed
        // by any lines about files.
        const auto describeDamage = [](const manifest::BackupCheck &check) {
            QStringList lines;
            if (check.state == State::BadList)
                lines << QString::fromStdString(check.summary());
            for (const std::string &line : check.details())
                lines << QString::fromStdString(line);
            return lines.join(QLatin1Char('\n'));
        };
        try {
            const BackupLibrary library(manager);
            const BackupLibrary::RestoreCheck outcome
                = co_await library.checkBeforeRestore(path.toStdString(), std::move(candidates), stop, relay);
            stopped = outcome.check.state == State::Stopped;
            if (!stopped)
                remember(path, outcome.check, nowBy(manager));
            // Other copies were read as well in the search for one to suggest. Keeping those
            // results spares the work from being lost and lets their rows show them; a check that
            // was cut short is left out.
            for (const auto &[other, check] : outcome.seen)
                if (check.state != State::Stopped)
                    remember(QString::fromStdString(other), check, nowBy(manager));
            damaged = outcome.check.state == State::Damaged || outcome.check.state == State::BadList;
            details = describeDamage(outcome.check);
            suggestion = QString::fromStdString(outcome.suggestion);
            if (outcome.check.state == State::NoChecksums)
                unchecked = QStringLiteral("Kestrane could not check this backup: it has no checksum list (it was "
                                           "made before Kestrane kept them, or the list was lost since), so damage "
                                           "to its files would not be seen.");
        } catch (const std::exception &e) {
            qDebug().noquote() << "Could not check the backup before restoring: " + QString::fromStdString(e.what());
            unchecked = QStringLiteral("Kestrane could not check this backup: %1.").arg(reasonText(e.what()));
        }
        // A check that could not tell does not undo what an earlier one found.
        const bool earlierDamaged
            = earlier && (earlier->check.state == State::Damaged || earlier->check.state == State::BadList);
        // For example, an earlier Verify found damage and the checksum list has since been lost:
        // the new check reports no checksums, yet the backup is still presented as damaged, with
        // the earlier details. Clearing `unchecked` keeps the two answers from being given
        // together.
        if (!stopped && !damaged && !unchecked.isEmpty() && earlierDamaged) {
            damaged = true;
            details = describeDamage(earlier->check);
            unchecked.clear();
            // Puts back the finding that remember may have replaced with "no checksums" above, so
            // the row goes on showing the damage.
            results().insert(path, *earlier);
        }
        if (!self)
            co_return;
        self->endRun();
        if (stopped) {
            // Stop during the check is a no to the restore.
            qDebug().noquote() << QStringLiteral("Restore cancelled: the check was stopped");
            Q_EMIT self->verifyFinished(
                false, QStringLiteral("Restore cancelled: the check was stopped. Your saves were not changed."));
            co_return;
        }
        // Sent for every outcome but a stop, intact copies included. The receiver tells them apart
        // by the arguments: `damaged` set, else a text in `unchecked`, else neither, when the
        // check had nothing to report.
        Q_EMIT self->restoreChecked(path, damaged, details, suggestion, unchecked);
    }(this, m_backupManager, path, others, m_stop);
}

// A run is over: the page shows its results and the buttons come back.
void BackupVerifier::endRun()
{
    // The state is reset before any signal goes out, so that handlers find the verifier idle. A
    // count of zero also brings progress() back to 0.
    m_isVerifying = false;
    m_count = 0;
    ++m_revision;
    Q_EMIT resultsChanged();
    Q_EMIT stateChanged();
    Q_EMIT progressChanged();
}

} // namespace kestrane
