// A copy in the second place read again: against this PC's copy where that is whole, else
// against its own list; one no longer as it was sent goes again.

#include "core/second_place_manager.h"

#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "core/config_manager.h"
#include "core/second_place_internal.h"
#include "core/worker.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kestrane {

using namespace secondplace;

QCoro::Task<QString> SecondPlaceManager::checkThere(CopyName copy)
{
    QPointer<SecondPlaceManager> self(this);
    if (!isEnabled())
        co_return QString();
    const SecondPlaceSettings settings = m_config->secondPlace();
    const QString local = QDir(backupFolder()).filePath(copy.kind + QLatin1Char('/') + copy.name);
    const std::atomic<bool> *stop = &m_stopping;
    const bool localIntact = co_await runOnWorker([local, stop] {
        try {
            return manifest::checkBackup(fileops::fromUtf8(local.toStdString()), stop).state
                == manifest::BackupCheck::State::Intact;
        } catch (const std::exception &) {
            return false; // gone, or its drive is
        }
    });
    if (!self)
        co_return QString();

    if (!localIntact) {
        // Nothing here to compare with (gone, or damaged itself): the copy there is read
        // back against its own list, in a folder of its own that goes afterwards.
        QTemporaryDir scratch;
        if (!scratch.isValid())
            co_return QStringLiteral("Kestrane could not make a folder to read the copy into: %1")
                .arg(scratch.errorString());
        const QString readInto = scratch.filePath(copy.name);
        const QString problem
            = co_await fetchVerified(remoteFolderOf(copy, settings), settings, readInto, nullptr, nullptr, {});
        if (self && problem.isEmpty()) {
            m_ledger.arrived(copy, settings.target(), m_options.clock(), remoteNameOf(copy, settings.target()));
            bump();
        }
        co_return problem;
    }

    const Landed landed = co_await compareLanded(local, remoteFolderOf(copy, settings), settings);
    if (!self)
        co_return QString();
    if (landed == Landed::Failed)
        co_return m_failure.sentence;
    if (landed == Landed::Same) {
        m_ledger.arrived(copy, settings.target(), m_options.clock(), remoteNameOf(copy, settings.target()));
        bump();
        co_return QString();
    }
    // Changed there since it was sent: this PC's copy, as its list says, goes again whole.
    QStringList purge { QStringLiteral("purge") };
    purge << commonFlags() << QStringLiteral("--") << remoteFolderOf(copy, settings);
    co_await m_runner->run(purge);
    if (!self)
        co_return QString();
    m_ledger.forget(copy);
    m_ledger.enqueue(copy);
    bump();
    pump();
    co_return QStringLiteral("The copy on %1 was no longer as it was sent: Kestrane sends it again.")
        .arg(settings.target());
}

void SecondPlaceManager::checkThereAt(const QString &copyPath)
{
    if (!m_checkingPath.isEmpty())
        return;
    const QFileInfo info(copyPath);
    const CopyName copy { info.dir().dirName(), info.fileName() };
    m_checkingPath = copyPath;
    bump();
    [](QPointer<SecondPlaceManager> self, CopyName copy) -> QCoro::Task<> {
        const QString problem = co_await self->checkThere(copy);
        if (!self)
            co_return;
        self->m_checkingPath.clear();
        self->bump();
        Q_EMIT self->checkedThere(copy.kind + QLatin1Char('/') + copy.name, problem);
    }(this, copy);
}

} // namespace kestrane
