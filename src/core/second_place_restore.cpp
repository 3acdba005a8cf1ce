// The way back from the second place: what is there, a copy brought home, a copy read again.

#include "core/second_place_manager.h"

#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "base/tree_copy.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/second_place_internal.h"
#include "core/worker.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>

#include <filesystem>
#include <optional>
#include <thread>

namespace kestrane {

using namespace secondplace;

namespace {

namespace fs = std::filesystem;

fs::path pathOf(const QString &path)
{
    return fileops::fromUtf8(path.toStdString());
}

// Only the names this PC's copies have: a folder there can never name a path here.
bool isCopyName(const QString &name)
{
    return name.contains(latin(backup::savefileSuffix)) && !name.startsWith(QLatin1Char('.'))
        && !name.startsWith(QLatin1Char('-')) && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))
        && !name.endsWith(latin(backup::incompleteSuffix)) && name != QLatin1String("..");
}

// What keeps a copy there from coming down. Not the uploads' words: nothing waits here, the
// player tries again.
QString fetchProblem(const SecondPlaceManager::Failure &failure, const SecondPlaceSettings &settings)
{
    if (failure.kind == RemoteProblem::Unreachable)
        return QStringLiteral("Kestrane lost the connection to %1 while the copy came down: check the connection "
                              "to it and try again.")
            .arg(settings.remote.endsWith(QLatin1Char(':')) ? settings.remote.chopped(1) : settings.remote);
    return failure.sentence;
}

} // namespace

QCoro::Task<SecondPlaceManager::RemoteListing> SecondPlaceManager::listRemoteCopies()
{
    QPointer<SecondPlaceManager> self(this);
    RemoteListing listing;
    if (!isEnabled())
        co_return listing;
    const SecondPlaceSettings settings = m_config->secondPlace();
    QStringList lsf { QStringLiteral("lsf"), QStringLiteral("-R"), QStringLiteral("--max-depth"), QStringLiteral("2") };
    lsf << commonFlags() << QStringLiteral("--") << settings.target();
    const RcloneRun run = co_await m_runner->run(lsf);
    if (!self)
        co_return listing;
    if (!run.ok()) {
        listing.problem = problemSentence(problemOf(run), settings.remote, settings.target(), lastErrorLine(run.err));
        co_return listing;
    }
    const QStringList entries = QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QSet<QString> present(entries.cbegin(), entries.cend());
    for (const QString &entry : entries) {
        // "manual-save/20250314_093005_savefile/": a copy, when its list lies beside it.
        const QStringList parts = entry.split(QLatin1Char('/'));
        if (parts.size() != 3 || !parts[2].isEmpty() || !isSentKind(parts[0]) || !isCopyName(parts[1]))
            continue;
        if (!present.contains(parts[0] + QLatin1Char('/') + parts[1] + latin(manifest::manifestSuffix)))
            continue;
        listing.copies.append({ parts[0], parts[1] });
    }
    // Newest first, as on the Backups page: the names begin with their time.
    std::sort(listing.copies.begin(), listing.copies.end(),
        [](const CopyName &a, const CopyName &b) { return a.name > b.name; });
    if (!listing.copies.isEmpty()) {
        QHash<QString, QString> machines = co_await machinesThere(settings);
        if (!self)
            co_return listing;
        listing.machines = std::move(machines);
    }
    co_return listing;
}

QCoro::Task<QString> SecondPlaceManager::bringBack(CopyName copy)
{
    if (!isEnabled())
        co_return QStringLiteral("The second place is off. Switch it on in the settings first.");
    if (!isSentKind(copy.kind) || !isCopyName(copy.name))
        co_return QStringLiteral("That is not a copy Kestrane made.");
    const QString backups = backupFolder();
    if (backups.isEmpty())
        co_return QStringLiteral("Choose a backup folder in the settings first: the copy comes back there.");
    try {
        co_await fetchInto(copy, backups, true, {}, {});
    } catch (const SecondPlaceError &e) {
        co_return QString::fromStdString(e.what());
    }
    co_return QString();
}

QString SecondPlaceManager::standInFor(const QString &saveFolder)
{
    const QFileInfo saves(QDir::cleanPath(saveFolder));
    return QDir(saves.absolutePath()).filePath(QStringLiteral("Kestrane safety copies"));
}

QString SecondPlaceManager::machineName() const
{
    const QString name = m_options.machineName.isEmpty() ? QSysInfo::machineHostName() : m_options.machineName;
    return name.isEmpty() ? QStringLiteral("a PC without a name") : name;
}

QCoro::Task<QString> SecondPlaceManager::fetchInto(
    CopyName copy, QString root, bool keep, backup::ProgressSink progress, std::shared_ptr<RcloneCancel> cancel)
{
    QPointer<SecondPlaceManager> self(this);
    const SecondPlaceError closing("Kestrane is closing: restore the copy after it starts again.");
    if (!cancel)
        cancel = std::make_shared<RcloneCancel>();
    if (cancel->isCancelled())
        throw RestoreCancelled();
    m_downloads.push_back(cancel);
    const auto forget = qScopeGuard([self, cancel] {
        if (self)
            std::erase(self->m_downloads, cancel);
    });
    const SecondPlaceSettings settings = m_config->secondPlace();
    const QString kindFolder = QDir(root).filePath(copy.kind);
    const QString remote = joinRemote(joinRemote(settings.target(), copy.kind), copy.name);
    if (!m_backups)
        throw closing;
    // A copy of that name here is this one when its list is the same and it is intact; else
    // (another PC's copy of the same second, or damaged) this one comes down beside it under
    // the next free name.
    QByteArray listThere;
    if (keep) {
        QStringList cat { QStringLiteral("cat") };
        cat << commonFlags() << QStringLiteral("--") << remote + latin(manifest::manifestSuffix);
        const RcloneRun read = co_await m_runner->runCancellable(cat, cancel);
        if (!self)
            throw closing;
        if (cancel->isCancelled())
            throw RestoreCancelled();
        if (!accept(read, settings))
            throw SecondPlaceError(fetchProblem(m_failure, settings).toStdString());
        listThere = read.out;
    }

    // Its kind's folder made and what an earlier download left removed, under the folder's
    // lock as every write there: rclone adds to a folder, and a stale file would be "extra".
    struct Place {
        bool here = false;
        QString finalPath;
    };
    Place place;
    QString unmade;
    try {
        place = co_await m_backups->runLocked({ root.toStdString() },
            [kindFolder, name = copy.name, listThere, keep](const backup::LockedBackupFolder &locked) {
                backup::createFolderWithParents(kindFolder.toStdString(), locked.files());
                Place found { false, QDir(kindFolder).filePath(name) };
                if (keep && QFileInfo(found.finalPath).isDir()) {
                    // The same copy, and still as its list says: nothing to bring down.
                    QFile list(found.finalPath + latin(manifest::manifestSuffix));
                    if (list.open(QIODevice::ReadOnly) && list.readAll() == listThere
                        && manifest::checkBackup(pathOf(found.finalPath)).state == manifest::BackupCheck::State::Intact)
                        return Place { true, found.finalPath };
                    const auto parsed = backup::parseBackupName(name.toStdString());
                    if (!parsed)
                        throw std::runtime_error("a copy of that name is here already");
                    found.finalPath
                        = QString::fromStdString(backup::freeBackupFolder(kindFolder.toStdString(), parsed->timestamp));
                }
                const fs::path work = pathOf(found.finalPath + latin(backup::incompleteSuffix));
                if (fs::exists(fs::symlink_status(work)))
                    locked.files().removeTree(work);
                return found;
            });
    } catch (const std::exception &e) {
        unmade = QString::fromStdString(e.what());
    }
    if (!self)
        throw closing;
    if (!unmade.isEmpty()) {
        qDebug().noquote() << "Could not make the folder for a copy from the second place: " + unmade;
        throw SecondPlaceError(QStringLiteral("Kestrane cannot write in %1. Connect its drive, or choose another "
                                              "backup folder in the settings, and try again.")
                                   .arg(QDir::toNativeSeparators(root))
                                   .toStdString());
    }
    const QString finalPath = place.finalPath;
    const QString work = finalPath + latin(backup::incompleteSuffix);
    const bool here = place.here;
    if (here)
        co_return finalPath; // already on this PC

    // How far the download has come, from what has arrived in its work folder: rclone says
    // nothing while it copies, and the service knows the copy's size.
    std::shared_ptr<std::atomic<bool>> downloaded = std::make_shared<std::atomic<bool>>(false);
    std::optional<QCoro::Task<>> watching;
    if (progress) {
        QStringList size { QStringLiteral("size"), QStringLiteral("--json") };
        size << commonFlags() << QStringLiteral("--") << remote;
        const RcloneRun sized = co_await m_runner->runCancellable(size, cancel);
        if (!self)
            throw closing;
        const QJsonObject total = QJsonDocument::fromJson(sized.out).object();
        if (sized.ok() && total.value(QStringLiteral("count")).toDouble() > 0)
            watching = watchDownload(work,
                { 0, 0, quint64(total.value(QStringLiteral("count")).toDouble()),
                    quint64(total.value(QStringLiteral("bytes")).toDouble()) },
                progress, downloaded);
    }
    manifest::Entries entries;
    bool damaged = false;
    QString problem = cancel->isCancelled()
        ? QString()
        : co_await fetchVerified(remote, settings, work, &entries, &damaged, cancel);
    downloaded->store(true);
    if (watching)
        co_await std::move(*watching);
    if (!self)
        throw closing;
    if (cancel->isCancelled()) {
        // Whatever came down goes, and the kind's folder it made when nothing else is there.
        co_await removeDownload(root, work, !keep);
        throw RestoreCancelled();
    }
    if (problem.isEmpty() && keep) {
        if (!m_backups)
            throw closing;
        // Put in place on the backup queue under the folder's lock, as every write there.
        problem = co_await m_backups->runLocked(
            { root.toStdString() }, [work, finalPath, entries](const backup::LockedBackupFolder &locked) -> QString {
                try {
                    // Flushed, then given its name, then its list: the same promise as any copy here.
                    const backup::FileSystem &files = locked.files();
                    files.flushVolume(pathOf(work));
                    files.rename(pathOf(work), pathOf(finalPath));
                    manifest::write(manifest::manifestPathOf(pathOf(finalPath)), entries, files);
                } catch (const std::exception &e) {
                    return QStringLiteral("The copy could not be put in the backup folder: %1")
                        .arg(QString::fromStdString(e.what()));
                }
                return QString();
            });
        if (!self)
            throw closing;
    }
    if (!problem.isEmpty()) {
        // What came down is no copy: its work folder goes.
        co_await removeDownload(root, work, !keep);
        if (damaged)
            problem += QStringLiteral(" Restore another copy, or this one once it has been sent again.");
        throw SecondPlaceError(problem.toStdString());
    }
    if (!keep)
        co_return work;
    // It came from there: it is there, checked now.
    m_ledger.arrived({ copy.kind, QFileInfo(finalPath).fileName() }, settings.target(), m_options.clock(), copy.name);
    bump();
    co_return finalPath;
}

QCoro::Task<> SecondPlaceManager::watchDownload(
    QString work, backup::CopyProgress total, backup::ProgressSink progress, std::shared_ptr<std::atomic<bool>> done)
{
    co_await runOnWorker([work, total, progress, done] {
        while (!done->load()) {
            backup::CopyProgress now = total;
            now.files = now.bytes = 0;
            QDirIterator it(work, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (it.hasNext() && !done->load()) {
                it.next();
                ++now.files;
                now.bytes += quint64(it.fileInfo().size());
            }
            // Never past the whole: a file being written may be counted before it is.
            now.files = std::min(now.files, total.totalFiles);
            now.bytes = std::min(now.bytes, total.totalBytes);
            progress(now);
            for (int wait = 0; wait < 10 && !done->load(); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

QCoro::Task<> SecondPlaceManager::removeDownload(QString root, QString work, bool withItsKind)
{
    if (!m_backups)
        co_return;
    try {
        co_await m_backups->runLocked(
            { root.toStdString() }, [work, withItsKind](const backup::LockedBackupFolder &locked) {
                const fs::path path = pathOf(work);
                if (fs::exists(fs::symlink_status(path)))
                    locked.files().removeTree(path);
                std::error_code error;
                if (withItsKind && fs::is_empty(path.parent_path(), error))
                    locked.files().removeTree(path.parent_path());
            });
    } catch (const std::exception &e) {
        qDebug().noquote() << "Could not remove a download from the second place: " + QString::fromStdString(e.what());
    }
}

QCoro::Task<RemoteRestoreResult> SecondPlaceManager::restoreFromThere(
    CopyName copy, RestoreJob job, std::function<void(const QString &)> said, std::shared_ptr<RcloneCancel> cancel)
{
    QPointer<SecondPlaceManager> self(this);
    const SecondPlaceError closing("Kestrane is closing: restore the copy after it starts again.");
    if (!isEnabled())
        throw SecondPlaceError("The second place is off. Switch it on in the settings first.");
    if (!isSentKind(copy.kind) || !isCopyName(copy.name))
        throw SecondPlaceError("That is not a copy Kestrane made.");
    if (!m_config->saveDirectory() || m_config->saveDirectory()->isEmpty())
        throw SecondPlaceError("Choose the save folder in the settings first.");
    const QString saves = *m_config->saveDirectory();
    const QString backups = backupFolder();
    // The drive is there when the folder is, or the folder that held it (emptied by hand):
    // the copy then stays there. A drive that is gone is never stood in for by a folder
    // made in its place.
    const bool drive = !backups.isEmpty() && co_await runOnWorker([backups] {
        const QFileInfo info(QDir::cleanPath(backups));
        return info.isDir() || (!info.exists() && info.absoluteDir().exists());
    });
    if (!self)
        throw closing;
    RemoteRestoreResult result;
    result.kept = drive;
    const QString root = drive ? backups : standInFor(saves);
    if (!drive)
        result.standIn = root;
    if (said)
        said(QStringLiteral("Downloading the backup from %1…").arg(target()));
    if (!cancel)
        cancel = std::make_shared<RcloneCancel>();
    const QString folder = co_await fetchInto(copy, root, drive, job.progress, cancel);
    if (!self || !m_backups)
        throw closing;
    if (cancel->isCancelled()) {
        // Cancelled as it was put in place: a copy kept in the backup folder is a whole copy
        // of this PC now and stays; one beside the saves was only a way in.
        if (!drive)
            co_await removeDownload(root, folder, true);
        throw RestoreCancelled();
    }
    // From here the saves may change: the cancel no longer reaches this restore.
    if (said)
        said(QString());
    job.backup = folder.toStdString();
    job.backupRoot = root.toStdString();
    std::exception_ptr failure;
    try {
        result.restore = co_await m_backups->restoreBackup(std::move(job));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw closing;
    // Beside the saves it was only a way in: it is still there, and the stand-in keeps
    // nothing but the safety copy.
    if (!drive)
        co_await removeDownload(root, folder, true);
    if (failure)
        std::rethrow_exception(failure);
    co_return result;
}

QCoro::Task<QString> SecondPlaceManager::fetchVerified(QString remote, SecondPlaceSettings settings, QString work,
    manifest::Entries *listOut, bool *damaged, std::shared_ptr<RcloneCancel> cancel)
{
    QPointer<SecondPlaceManager> self(this);
    const auto cancelled = [&cancel] { return cancel && cancel->isCancelled(); };
    // The list first: a copy whose list cannot be read is never brought back as good.
    QStringList cat { QStringLiteral("cat") };
    cat << commonFlags() << QStringLiteral("--") << remote + latin(manifest::manifestSuffix);
    const RcloneRun listRun = co_await m_runner->runCancellable(cat, cancel);
    if (!self || cancelled())
        co_return QString();
    if (!accept(listRun, settings))
        co_return fetchProblem(m_failure, settings);
    manifest::Entries entries;
    try {
        entries = manifest::parse(std::string_view(listRun.out.constData(), std::size_t(listRun.out.size())));
    } catch (const std::exception &e) {
        co_return QStringLiteral("The checksum list of that copy on %1 cannot be read (%2).")
            .arg(settings.target(), QString::fromStdString(e.what()));
    }

    QStringList fetch { QStringLiteral("copy"), QStringLiteral("--create-empty-src-dirs") };
    fetch << commonFlags() << m_options.transferFlags << QStringLiteral("--") << remote << work;
    if (listOut)
        *listOut = entries;
    const RcloneRun fetched = co_await m_runner->runCancellable(fetch, cancel);
    if (!self || cancelled())
        co_return QString();
    if (!accept(fetched, settings))
        co_return fetchProblem(m_failure, settings);

    // Stopping the work cancels a download too.
    const std::atomic<bool> *stop = cancel ? cancel->flag() : &m_stopping;
    const manifest::VerifyReport report
        = co_await runOnWorker([work, entries, stop] { return manifest::verify(pathOf(work), entries, stop); });
    if (!self)
        co_return QString();
    if (report.isIntact())
        co_return QString();
    if (report.stopped)
        co_return QStringLiteral("Stopped.");
    if (damaged)
        *damaged = true;
    co_return QStringLiteral("The copy on %1 is damaged: %2 of its files differ from its checksum list.")
        .arg(settings.target())
        .arg(report.damage.size());
}

} // namespace kestrane
