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
#include <set>

namespace kestrane {
namespace {

// A copy whose recorded reading found damage, as the listing at start found it.
struct DamagedCopy {
    std::string copy;
    backup::PolicyKind kind = backup::PolicyKind::Launch;
    std::time_t time = 0;
    long long damagedFiles = -1; // as in backup::VerifyRecord
};

struct SelfCheckOutcome {
    bool listedAll = false; // the copies were listed: `listed` is all there are
    std::vector<std::string> listed;
    std::vector<DamagedCopy> damagedBefore; // asked for only: recorded damaged, not read now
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

// `damagedFiles` as in backup::VerifyRecord.
QString damageSentence(backup::PolicyKind kind, std::time_t time, long long damagedFiles)
{
    const QString when
        = QLocale().toString(QDateTime::fromSecsSinceEpoch(time, QTimeZone::utc()), QStringLiteral("d MMMM HH:mm"));
    QString found;
    if (damagedFiles == 0)
        found = QStringLiteral("its checksum list is damaged");
    else if (damagedFiles == 1)
        found = QStringLiteral("1 file differs from when it was saved");
    else if (damagedFiles > 1)
        found = QStringLiteral("%1 files differ from when they were saved")
                    .arg(QLocale().toString(static_cast<qlonglong>(damagedFiles)));
    else
        found = QStringLiteral("found damage");
    return QStringLiteral("Kestrane read back the %1 of %2 and %3: the drive may be failing. Make a manual backup "
                          "now and check the drive.")
        .arg(kindName(kind), when, found);
}

long long damagedFilesOf(const manifest::BackupCheck &check)
{
    if (check.state == manifest::BackupCheck::State::BadList)
        return 0;
    return static_cast<long long>(check.report.damage.size());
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

void BackupManager::stopSelfChecks()
{
    m_selfChecksOff = true;
    m_selfCheckDue = false;
    if (m_selfCheckTimer)
        m_selfCheckTimer->stop();
    if (m_selfCheckStop)
        m_selfCheckStop->store(true);
}

void BackupManager::requestSelfCheck()
{
    if (!m_options.selfCheck || m_selfChecksOff)
        return;
    m_selfCheckDue = true;
    // Later, not now: the caller may be about to queue its next job (the launch copy's mirror).
    QMetaObject::invokeMethod(this, &BackupManager::startSelfCheckIfIdle, Qt::QueuedConnection);
}

void BackupManager::startSelfCheckIfIdle()
{
    if (!m_selfCheckDue || m_selfCheckRunning || m_jobsQueued > 0 || m_stopping || m_selfChecksOff)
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
    // Once a start: damage an earlier run recorded is told again (one small file per copy).
    const bool findDamaged = !m_damageRecordsRead;
    const auto onFile = m_options.selfCheckFileRead;
    auto read = [backupFolder, now, maxAge, stop, findDamaged, onFile, stopping = &m_stopping] {
        SelfCheckOutcome outcome;
        const PolicyCopies copies = listPolicyCopies(backupFolder);
        outcome.listed = copies.paths;
        outcome.listedAll = true;
        for (std::size_t i = 0; findDamaged && i < copies.paths.size(); ++i) {
            const auto record = backup::lastVerify(fileops::fromUtf8(copies.paths[i]));
            if (record && !record->intact)
                outcome.damagedBefore.push_back(
                    { copies.paths[i], copies.times[i].kind, copies.times[i].time, record->damagedFiles });
        }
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
                    [copy = outcome.copy,
                        record = backup::VerifyRecord { now, intact, intact ? -1 : damagedFilesOf(outcome.check) }](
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
        outcome = {};
    }
    if (!self)
        co_return;
    if (m_selfCheckStop == stop)
        m_selfCheckStop.reset();
    m_selfCheckRunning = false;
    if (outcome.listedAll) {
        answerDamageOfGoneCopies(outcome.listed);
        m_damageRecordsRead = true;
        for (const DamagedCopy &damaged : outcome.damagedBefore) {
            const QString copy = fromUtf8(damaged.copy);
            // Read whole just now: there is nothing to tell of it any more.
            const bool readWhole = damaged.copy == outcome.copy && outcome.check.state == State::Intact;
            if (readWhole || m_damageTold.contains(copy))
                continue;
            m_damageTold.insert(copy);
            Q_EMIT copyDamageFound(copy,
                damageSentence(damaged.kind, damaged.time, damaged.damagedFiles)
                    + QStringLiteral(" The damaged copy can be deleted on the Backups page."));
        }
    }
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
    if (intact) {
        m_damageTold.remove(copy);
        answerKeptProblem(copyDamageKind(copy));
    }
    if (!intact && !outcome.wasDamaged && !m_damageTold.contains(copy)) {
        m_damageTold.insert(copy);
        Q_EMIT copyDamageFound(copy, damageSentence(outcome.kind, outcome.time, damagedFilesOf(outcome.check)));
    }
    startSelfCheckIfIdle();
}

void BackupManager::answerDamageOfGoneCopies(const std::vector<std::string> &listed)
{
    const std::set<std::string> there(listed.begin(), listed.end());
    for (const QString &copy : QStringList(m_damageTold.begin(), m_damageTold.end())) {
        if (there.contains(copy.toStdString()))
            continue;
        m_damageTold.remove(copy);
        answerKeptProblem(copyDamageKind(copy));
    }
}

void BackupManager::answerCopyDamage(const std::string &path)
{
    // The Backups page may name the copy in another form than the listing does.
    const std::filesystem::path gone = fileops::fromUtf8(path).lexically_normal();
    for (const QString &copy : QStringList(m_damageTold.begin(), m_damageTold.end())) {
        if (fileops::fromUtf8(copy.toStdString()).lexically_normal() != gone)
            continue;
        m_damageTold.remove(copy);
        answerKeptProblem(copyDamageKind(copy));
    }
}

} // namespace kestrane
