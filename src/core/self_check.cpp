// Kestrane's own reading of the newest timestamped copy, against its checksum list: what
// later copies need before they share its files, and an early word of a failing drive. It
// runs on the backup queue only while nothing else waits there, at the lowest disk
// priority, and stops for any job queued meanwhile.
#include "core/backup_manager.h"
#include "core/backup_manager_internal.h"

#include "base/background_io.h"
#include "base/backup_layout.h"
#include "base/backup_manifest.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/verify_record.h"
#include "core/config_manager.h"
#include "core/qt_log.h"

#include <QLocale>
#include <QTimeZone>

#include <filesystem>

namespace kestrane {
namespace {

struct SelfCheckOutcome {
    std::string copy; // empty: nothing needed reading
    backup::PolicyKind kind = backup::PolicyKind::Launch;
    std::time_t time = 0; // the copy's name's clock, counted as if UTC
    manifest::BackupCheck check;
    bool wasDamaged = false; // its previous reading, of the same list, found damage too
};

QString kindName(backup::PolicyKind kind)
{
    switch (kind) {
    case backup::PolicyKind::Launch:
        return QStringLiteral("launch copy");
    case backup::PolicyKind::Manual:
        return QStringLiteral("manual copy");
    case backup::PolicyKind::Safety:
        return QStringLiteral("safety copy");
    }
    return QStringLiteral("copy");
}

QString damageSentence(const SelfCheckOutcome &outcome)
{
    const QString when = QLocale().toString(
        QDateTime::fromSecsSinceEpoch(outcome.time, QTimeZone::utc()), QStringLiteral("d MMMM HH:mm"));
    QString found;
    if (outcome.check.state == manifest::BackupCheck::State::BadList) {
        found = QStringLiteral("its checksum list is damaged");
    } else {
        const qsizetype count = static_cast<qsizetype>(outcome.check.report.damage.size());
        found = count == 1 ? QStringLiteral("1 file differs from when it was saved")
                           : QStringLiteral("%1 files differ from when they were saved").arg(QLocale().toString(count));
    }
    return QStringLiteral("Kestrane read back the %1 of %2 and %3: the drive may be failing. Make a manual backup "
                          "now and check the drive.")
        .arg(kindName(outcome.kind), when, found);
}

} // namespace

void BackupManager::jobQueued()
{
    ++m_jobsQueued;
    // A copy never waits for a reading: the reading gives way and is tried again when idle.
    if (m_selfCheckStop)
        m_selfCheckStop->store(true);
}

void BackupManager::jobEnded()
{
    QMetaObject::invokeMethod(
        this,
        [this] {
            --m_jobsQueued;
            startSelfCheckIfIdle();
        },
        Qt::QueuedConnection);
}

void BackupManager::startSelfChecks()
{
    if (!m_options.selfCheck || m_selfCheckTimer)
        return;
    m_selfCheckTimer = new QTimer(this);
    m_selfCheckTimer->setInterval(m_options.selfCheckTick);
    connect(m_selfCheckTimer, &QTimer::timeout, this, &BackupManager::requestSelfCheck);
    m_selfCheckTimer->start();
    requestSelfCheck();
}

void BackupManager::requestSelfCheck()
{
    if (!m_options.selfCheck)
        return;
    m_selfCheckDue = true;
    // Later, not now: the caller may be about to queue its next job (the launch copy's mirror).
    QMetaObject::invokeMethod(this, &BackupManager::startSelfCheckIfIdle, Qt::QueuedConnection);
}

void BackupManager::startSelfCheckIfIdle()
{
    if (!m_selfCheckDue || m_selfCheckRunning || m_jobsQueued > 0 || m_stopping)
        return;
    if (!m_config->backupDirectory()) {
        m_selfCheckDue = false;
        return;
    }
    m_selfCheckDue = false;
    m_selfCheckRunning = true;
    runSelfCheck();
}

QCoro::Task<> BackupManager::runSelfCheck()
{
    QPointer<BackupManager> self(this);
    const std::string backupFolder = toUtf8(*m_config->backupDirectory());
    const std::time_t now = m_options.clock().toSecsSinceEpoch();
    const auto maxAge = static_cast<std::time_t>(m_options.selfCheckAge.count());
    const auto stop = std::make_shared<std::atomic<bool>>(false);
    m_selfCheckStop = stop;
    auto read = [backupFolder, now, maxAge, stop, stopping = &m_stopping, onFile = m_options.selfCheckFileRead] {
        SelfCheckOutcome outcome;
        const PolicyCopies copies = listPolicyCopies(backupFolder);
        // The newest complete copy of any kind that has a list to read it against: what later
        // copies share files with. One that lacks entries is no such copy.
        std::optional<std::size_t> newest;
        for (std::size_t i = 0; i < copies.paths.size(); ++i) {
            const std::filesystem::path copy = fileops::fromUtf8(copies.paths[i]);
            const std::filesystem::path missing
                = fileops::fromUtf8(copies.paths[i] + std::string(backup::missingSuffix));
            std::error_code error;
            if (!std::filesystem::is_regular_file(manifest::manifestPathOf(copy), error)
                || std::filesystem::exists(missing, error))
                continue;
            if (!newest || copies.times[i].time >= copies.times[*newest].time)
                newest = i;
        }
        if (!newest)
            return outcome;
        const std::filesystem::path copy = fileops::fromUtf8(copies.paths[*newest]);
        const std::optional<backup::VerifyRecord> last = backup::lastVerify(copy);
        if (last && last->when <= now && now - last->when < maxAge)
            return outcome;
        outcome.copy = copies.paths[*newest];
        outcome.kind = copies.times[*newest].kind;
        outcome.time = copies.times[*newest].time;
        outcome.wasDamaged = last && !last->intact;
        const os::BackgroundIo background;
        outcome.check = manifest::checkBackup(copy, stop.get(), [&](const manifest::VerifyProgress &) {
            if (stopping->load())
                stop->store(true);
            if (onFile)
                onFile(*stop);
        });
        return outcome;
    };
    using State = manifest::BackupCheck::State;
    SelfCheckOutcome outcome;
    try {
        // Straight onto the queue, not through enqueue(): it is no job for itself to give way to.
        outcome = co_await runOnWorker(m_queue.get(), std::move(read));
        if (!self)
            co_return;
        if (outcome.check.state == State::Intact || outcome.check.state == State::Damaged
            || outcome.check.state == State::BadList) {
            const bool intact = outcome.check.state == State::Intact;
            try {
                co_await runLocked({ backupFolder, std::chrono::seconds(2), {} },
                    [copy = outcome.copy, record = backup::VerifyRecord { now, intact }](
                        const backup::LockedBackupFolder &locked) {
                        backup::recordVerify(locked, fileops::fromUtf8(copy), record);
                    });
            } catch (const std::exception &error) {
                // Unrecorded, the copy counts as unread: nothing shares its files yet.
                logLine("Could not record the reading of " + outcome.copy + ": " + error.what());
            }
        }
    } catch (const std::exception &error) {
        logLine(std::string("Could not read back the newest copy: ") + error.what());
        outcome.copy.clear();
    }
    if (!self)
        co_return;
    if (m_selfCheckStop == stop)
        m_selfCheckStop.reset();
    m_selfCheckRunning = false;
    if (outcome.copy.empty() || outcome.check.state == State::NoChecksums) {
        startSelfCheckIfIdle();
        co_return;
    }
    if (outcome.check.state == State::Stopped) {
        // Given way to a job: read again once the queue is idle.
        ++m_selfChecksStopped;
        if (!m_stopping)
            m_selfCheckDue = true;
        startSelfCheckIfIdle();
        co_return;
    }
    const bool intact = outcome.check.state == State::Intact;
    const QString copy = fromUtf8(outcome.copy);
    logLine("Read back " + outcome.copy + ": " + outcome.check.summary());
    for (const std::string &line : outcome.check.details())
        logLine("  " + line);
    Q_EMIT selfCheckRecorded(copy, intact);
    // Read whole again (a passing read fault, a file put back): what was told of it no longer holds.
    if (intact)
        answerKeptProblem(copyDamageKind(copy));
    if (!intact && !outcome.wasDamaged && !m_damageTold.contains(copy)) {
        m_damageTold.insert(copy);
        Q_EMIT copyDamageFound(copy, damageSentence(outcome));
    }
    startSelfCheckIfIdle();
}

} // namespace kestrane
