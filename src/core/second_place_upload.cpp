// One copy sent to the second place and checked where it lands, apart from the queue that
// decides what goes next.

#include "core/second_place_manager.h"

#include "base/background_io.h"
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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QTimer>

namespace kestrane {
namespace {

using namespace secondplace;

} // namespace

QStringList SecondPlaceManager::transferFlags() const
{
    QStringList flags = commonFlags();
    const bool playing = m_options.gameRuns ? m_options.gameRuns() : m_backups && m_backups->isWatching();
    if (playing && !m_options.bandwidthWhilePlaying.isEmpty())
        flags << QStringLiteral("--bwlimit") << m_options.bandwidthWhilePlaying;
    flags << m_options.transferFlags;
    return flags;
}

QCoro::Task<bool> SecondPlaceManager::step(QStringList arguments, const SecondPlaceSettings &settings, RcloneRun *out)
{
    const RcloneRun run = co_await m_runner->run(arguments);
    if (out)
        *out = run;
    co_return accept(run, settings);
}

bool SecondPlaceManager::accept(const RcloneRun &run, const SecondPlaceSettings &settings)
{
    if (run.ok())
        return true;
    const QString detail = lastErrorLine(run.err);
    qDebug().noquote() << "Error sending a copy to " + settings.target() + ": "
            + (detail.isEmpty() ? QString::number(run.exitCode) : detail);
    const RemoteProblem kind = problemOf(run);
    m_failure = { kind, problemSentence(kind, settings.remote, settings.target(), detail) };
    return false;
}

QCoro::Task<SecondPlaceManager::Outcome> SecondPlaceManager::uploadOne(CopyName copy, SecondPlaceSettings settings)
{
    QPointer<SecondPlaceManager> self(this);
    const QString local = localPathOf(copy);
    const QString list = local + latin(manifest::manifestSuffix);
    const QString kindFolder = joinRemote(settings.target(), copy.kind);

    // The mirror is sent once the refresh queued before it (the run's last) has ended: a
    // no-op on the backup queue, after what is there, never before a copy.
    if (copy.kind == latin(backup::currentSaveFolder) && m_backups) {
        co_await m_backups->runExclusive([] {});
        if (!self)
            co_return Outcome::Failed;
    }

    const auto unplugged = [&] {
        return Failure { RemoteProblem::Other,
            QStringLiteral("The backup folder %1 cannot be found, so its copies wait to go to %2. Connect its drive.")
                .arg(QDir::toNativeSeparators(backupFolder()), settings.target()) };
    };
    // Whether the drive is there and the copy has its list, at once; reading the whole copy
    // against its list runs beside its transfer, below.
    const std::filesystem::path localPath = fileops::fromUtf8(local.toStdString());
    const std::filesystem::path backupsPath = fileops::fromUtf8(backupFolder().toStdString());
    struct Found {
        bool drivePresent = true;
        std::optional<QByteArray> list;
    };
    const Found found = co_await runOnWorker([backupsPath, localPath, list] {
        Found out;
        std::error_code error;
        out.drivePresent = std::filesystem::is_directory(backupsPath, error);
        QFile file(list);
        if (out.drivePresent && std::filesystem::is_directory(localPath, error) && file.open(QIODevice::ReadOnly))
            out.list = file.readAll();
        return out;
    });
    if (!self || m_stopping)
        co_return Outcome::Failed;
    if (!found.drivePresent) {
        // An unplugged drive loses nothing that waits: it goes once the drive is back.
        m_failure = unplugged();
        co_return Outcome::Failed;
    }
    if (!found.list) {
        // Gone (deleted from the Backups page) or without its list: nothing to send that
        // could be checked there. Verify on the Backups page says the rest.
        qDebug().noquote() << "Not sending " + local + ": it or its checksum list is gone";
        co_return Outcome::Dropped;
    }

    // What an earlier attempt left there: a work folder to go on with, or a copy already
    // renamed whose list did not follow.
    QStringList lsf { QStringLiteral("lsf") };
    lsf << commonFlags() << QStringLiteral("--max-depth") << QStringLiteral("1") << QStringLiteral("--") << kindFolder;
    const RcloneRun listed = co_await m_runner->run(lsf);
    if (!self || m_stopping)
        co_return Outcome::Failed;
    QStringList present;
    if (listed.ok()) {
        present = QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    } else if (!listed.started || !listed.err.contains("directory not found")) {
        // The first copy of its kind finds no folder yet; anything else is a failure.
        accept(listed, settings);
        co_return Outcome::Failed;
    }
    // Its name there: its own, unless another PC's copy has it (then the next free one), held
    // by the note of this PC's machine that goes first.
    const std::optional<QString> claimed = co_await claimName(copy, settings, present, list);
    if (!self || m_stopping || !claimed)
        co_return Outcome::Failed;
    const QString work = joinRemote(kindFolder, *claimed + latin(backup::incompleteSuffix));
    const QString finalName = joinRemote(kindFolder, *claimed);
    const QString finalList = finalName + latin(manifest::manifestSuffix);
    const bool hasFinal = present.contains(*claimed + QLatin1Char('/'));
    const bool hasWork = present.contains(*claimed + latin(backup::incompleteSuffix) + QLatin1Char('/'));

    // Where the service keeps hashes, rclone compares each file's hash there with this PC's
    // once it is sent and fails the transfer on a difference: the transfer is the check, and
    // a file an earlier attempt left is compared by hash before it is kept.
    const std::optional<bool> hashes = co_await hasHashes(settings);
    if (!self || m_stopping)
        co_return Outcome::Failed;

    // This PC's copy is read against its list while it is sent: what is renamed is what the
    // list says, so the check there is a check against the list. Both end before anything
    // else happens.
    const std::atomic<bool> *stop = &m_stopping;
    struct Checked {
        manifest::BackupCheck check;
        bool drivePresent = true;
    };
    auto checking = runOnWorker([localPath, backupsPath, stop] {
        Checked out;
        // Behind the game's disk work and a tick's, as the transfer beside it is.
        const os::BackgroundIo background;
        try {
            out.check = manifest::checkBackup(localPath, stop);
        } catch (const std::exception &e) {
            // Deleted from the Backups page since, or its drive is gone.
            out.check.problem = e.what();
        }
        std::error_code error;
        out.drivePresent = out.check.state == manifest::BackupCheck::State::Intact
            || std::filesystem::is_directory(backupsPath, error);
        return out;
    });
    bool sent = true;
    bool verifiedBySending = false;
    if (!hasFinal || hasWork) {
        QStringList send { QStringLiteral("copy"), QStringLiteral("--create-empty-src-dirs") };
        if (hasWork && hashes.value_or(false))
            send << QStringLiteral("--checksum");
        send << transferFlags() << QStringLiteral("--") << local << work;
        sent = co_await step(send, settings);
        verifiedBySending = sent && hashes.value_or(false);
    }
    const Checked checked = co_await checking;
    const manifest::BackupCheck &localCheck = checked.check;
    if (!self || m_stopping)
        co_return Outcome::Failed;
    if (!checked.drivePresent) {
        // Unplugged while it was sent: it goes on from there once the drive is back.
        m_failure = unplugged();
        co_return Outcome::Failed;
    }
    if (localCheck.state != manifest::BackupCheck::State::Intact) {
        // Damaged, or gone meanwhile: what was sent of it is no copy, and never gets its name.
        qDebug().noquote() << "Not sending " + local + ": "
                + QString::fromStdString(localCheck.problem.empty() ? localCheck.summary() : localCheck.problem);
        if (!hasFinal || hasWork) {
            QStringList purge { QStringLiteral("purge") };
            purge << commonFlags() << QStringLiteral("--") << work;
            co_await m_runner->run(purge);
            if (!self)
                co_return Outcome::Failed;
        }
        if (!hasFinal) {
            // Nor does the name it held there stay this PC's.
            QStringList deleteNote { QStringLiteral("deletefile") };
            deleteNote << commonFlags() << QStringLiteral("--") << finalName + QStringLiteral(".from");
            co_await m_runner->run(deleteNote);
            if (!self)
                co_return Outcome::Failed;
        }
        co_return Outcome::Dropped;
    }
    if (!sent) {
        // Many services say a full drive only as a broken transfer; their free room tells.
        if (m_failure.kind != RemoteProblem::NoRoom && m_failure.kind != RemoteProblem::LoginRefused
            && co_await lacksRoom(settings, localCheck.report.bytes) && self)
            m_failure
                = { RemoteProblem::NoRoom, problemSentence(RemoteProblem::NoRoom, settings.remote, settings.target()) };
        co_return Outcome::Failed;
    }
    if (!hasFinal || hasWork) {
        // One rename, where the service can: the final name never holds half a copy.
        QStringList rename { QStringLiteral("moveto") };
        rename << commonFlags() << QStringLiteral("--") << work << finalName;
        if (!co_await step(rename, settings) || !self || m_stopping)
            co_return Outcome::Failed;
    }

    if (!verifiedBySending) {
        const Landed landed = co_await compareLanded(local, finalName, settings);
        if (!self || m_stopping)
            co_return Outcome::Failed;
        if (landed == Landed::Failed)
            co_return Outcome::Failed;
        if (landed == Landed::Differs) {
            // What landed is not what was sent: it goes again, whole, at the next try.
            QStringList purge { QStringLiteral("purge") };
            purge << commonFlags() << QStringLiteral("--") << finalName;
            co_await m_runner->run(purge);
            if (!self)
                co_return Outcome::Failed;
            m_failure = { RemoteProblem::Other,
                QStringLiteral("The copy on %1 did not match this PC's after it was sent; Kestrane sends it again.")
                    .arg(settings.target()) };
            co_return Outcome::Failed;
        }
    }

    QStringList sendList { QStringLiteral("copyto") };
    sendList << transferFlags() << QStringLiteral("--") << list << finalList;
    if (!co_await step(sendList, settings) || !self)
        co_return Outcome::Failed;
    m_ledger.arrived(copy, settings.target(), m_options.clock(), *claimed);
    co_return Outcome::Sent;
}

QCoro::Task<std::optional<bool>> SecondPlaceManager::hasHashes(SecondPlaceSettings settings)
{
    // A service's, whatever the folder there.
    const QString service = settings.remote;
    if (const auto known = m_hashes.constFind(service); known != m_hashes.constEnd())
        co_return *known;
    QStringList features { QStringLiteral("backend"), QStringLiteral("features") };
    features << commonFlags() << QStringLiteral("--") << settings.target();
    const RcloneRun run = co_await m_runner->run(features);
    if (!run.ok())
        co_return std::nullopt; // the check there finds out
    const QJsonValue listed = QJsonDocument::fromJson(run.out).object().value(QStringLiteral("Hashes"));
    if (!listed.isArray())
        co_return std::nullopt;
    const bool some = !listed.toArray().isEmpty();
    m_hashes.insert(service, some);
    co_return some;
}

QCoro::Task<> SecondPlaceManager::dropOlderMirrors(CopyName newest, SecondPlaceSettings settings)
{
    QPointer<SecondPlaceManager> self(this);
    // Only the mirrors this PC sent there, and only once a newer one is there and checked:
    // the list goes first, so that what is left of one cut short is no copy.
    const QList<CopyName> older = m_ledger.arrivedOfKind(newest.kind, settings.target());
    for (const CopyName &copy : older) {
        if (copy == newest)
            continue;
        const QString folder = remoteFolderOf(copy, settings);
        QStringList deleteList { QStringLiteral("deletefile") };
        deleteList << commonFlags() << QStringLiteral("--") << folder + latin(manifest::manifestSuffix);
        const RcloneRun listGone = co_await m_runner->run(deleteList);
        if (!self)
            co_return;
        QStringList purge { QStringLiteral("purge") };
        purge << commonFlags() << QStringLiteral("--") << folder;
        const RcloneRun folderGone = co_await m_runner->run(purge);
        if (!self)
            co_return;
        QStringList deleteNote { QStringLiteral("deletefile") };
        deleteNote << commonFlags() << QStringLiteral("--") << folder + QStringLiteral(".from");
        co_await m_runner->run(deleteNote);
        if (!self)
            co_return;
        if (listGone.ok() || folderGone.ok())
            m_ledger.forget(copy);
    }
}

QCoro::Task<bool> SecondPlaceManager::lacksRoom(SecondPlaceSettings settings, quint64 bytes)
{
    QStringList about { QStringLiteral("about"), QStringLiteral("--json") };
    about << commonFlags() << QStringLiteral("--") << settings.remote;
    const RcloneRun room = co_await m_runner->run(about);
    if (!room.ok())
        co_return false; // not every service can say
    const QJsonValue free = QJsonDocument::fromJson(room.out).object().value(QStringLiteral("free"));
    co_return free.isDouble() && quint64(free.toDouble()) < bytes;
}

QString SecondPlaceManager::remoteFolderOf(const CopyName &copy, const SecondPlaceSettings &settings) const
{
    return joinRemote(joinRemote(settings.target(), copy.kind), remoteNameOf(copy, settings.target()));
}

QCoro::Task<SecondPlaceManager::Landed> SecondPlaceManager::compareLanded(
    QString local, QString remote, SecondPlaceSettings settings)
{
    QPointer<SecondPlaceManager> self(this);
    // Hashes where the service keeps them; sizes alone prove nothing, so where it has none
    // the copy is read back.
    RcloneRun checked;
    const bool noHashes = m_hashes.value(settings.remote, true) == false;
    if (!noHashes) {
        QStringList check { QStringLiteral("check") };
        check << commonFlags() << QStringLiteral("--") << local << remote;
        checked = co_await m_runner->run(check);
        if (!self)
            co_return Landed::Failed;
    }
    if (noHashes
        || (checked.ok()
            && (checked.err.contains("No common hash found") || checked.err.contains("could not be checked")))) {
        QStringList readBack { QStringLiteral("check"), QStringLiteral("--download") };
        readBack << transferFlags() << QStringLiteral("--") << local << remote;
        checked = co_await m_runner->run(readBack);
        if (!self)
            co_return Landed::Failed;
    }
    if (checked.ok())
        co_return Landed::Same;
    if (checked.started && checked.err.contains("differences found"))
        co_return Landed::Differs;
    accept(checked, settings);
    co_return Landed::Failed;
}

} // namespace kestrane
