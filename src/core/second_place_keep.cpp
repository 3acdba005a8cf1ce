// The second place keeps what the keep policy keeps on this PC: the same pure rule, over the
// times of this PC's copies there.

#include "core/second_place_manager.h"

#include "base/backup_layout.h"
#include "base/backup_manifest.h"
#include "base/keep_policy.h"
#include "core/config_manager.h"
#include "core/second_place_internal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <tuple>

namespace kestrane {
namespace {

using namespace secondplace;

const QString &fromSuffix()
{
    static const QString suffix = QStringLiteral(".from");
    return suffix;
}

// A copy there that the rule may weigh: complete (its folder and its list), of this PC.
struct CopyThere {
    QString name;
    std::time_t time = 0;
    int sequence = 1;
    bool hasFrom = false;
};

} // namespace

QCoro::Task<> SecondPlaceManager::keepToPolicy(SecondPlaceSettings settings)
{
    QPointer<SecondPlaceManager> self(this);
    const backup::KeepPolicy policy = m_config ? m_config->keepPolicy() : backup::KeepPolicy {};
    if (policy.keepsEverything())
        co_return;
    // Named, never temporaries: GCC 12 mishandles those passed by value into a coroutine.
    if (policy.launch) {
        const QString kind = latin(backup::firstBootFolder);
        const backup::KeepPolicy launchOnly { policy.launch, std::nullopt };
        co_await keepKindToPolicy(kind, launchOnly, settings);
        if (!self || m_stopping)
            co_return;
    }
    if (policy.manual) {
        const QString kind = latin(backup::manualSaveFolder);
        const backup::KeepPolicy manualOnly { std::nullopt, policy.manual };
        co_await keepKindToPolicy(kind, manualOnly, settings);
    }
}

QCoro::Task<> SecondPlaceManager::keepKindToPolicy(
    QString kind, backup::KeepPolicy policy, SecondPlaceSettings settings)
{
    QPointer<SecondPlaceManager> self(this);
    const QString kindFolder = joinRemote(settings.target(), kind);
    QStringList lsf { QStringLiteral("lsf") };
    lsf << commonFlags() << QStringLiteral("--max-depth") << QStringLiteral("1") << QStringLiteral("--") << kindFolder;
    const RcloneRun listed = co_await m_runner->run(lsf);
    if (!self || m_stopping)
        co_return;
    if (!listed.ok()) {
        // No folder of that kind there yet is nothing to thin; anything else waits for the
        // next copy, as the uploads tell what stops them.
        if (!listed.err.contains("directory not found"))
            qDebug().noquote() << "Could not list " + kindFolder
                    + " to keep what the keep policy keeps: " + lastErrorLine(listed.err);
        co_return;
    }
    const QStringList entries = QString::fromUtf8(listed.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QSet<QString> present(entries.cbegin(), entries.cend());
    const QString listSuffix = latin(manifest::manifestSuffix);

    std::vector<CopyThere> copies;
    bool anyFrom = false;
    for (const QString &entry : entries) {
        if (!entry.endsWith(QLatin1Char('/')))
            continue;
        const QString name = entry.chopped(1);
        const auto parsed = backup::parseBackupName(name.toStdString());
        const auto time = parsed && backup::isFinishedBackupName(name.toStdString())
            ? backup::timeFromStamp(parsed->timestamp)
            : std::nullopt;
        if (!time)
            continue; // a work name or something of the player's: never weighed, never removed
        const CopyName copy { kind, name };
        const bool hasFrom = present.contains(name + fromSuffix());
        // A folder without its list is no copy, and stays: another PC's upload may be under
        // way. Only one this PC saw arrive is weighed as before, so that a removal cut short
        // between its list and its folder is finished.
        if (!present.contains(name + listSuffix) && !m_ledger.arrival(copy, settings.target()))
            continue;
        copies.push_back({ name, *time, parsed->sequence, hasFrom });
        anyFrom = anyFrom || hasFrom;
    }

    // Whose each copy is: its `.from` names the PC that sent it; without one it is this PC's.
    // A copy this PC saw arrive is its own whatever the rest says. The sidecars come in one
    // transfer; one that cannot be read makes its copy another's: nothing goes on a doubt.
    if (anyFrom) {
        QTemporaryDir sidecars;
        bool fetched = false;
        if (sidecars.isValid()) {
            QStringList fetch { QStringLiteral("copy"), QStringLiteral("--max-depth"), QStringLiteral("1"),
                QStringLiteral("--include"), QStringLiteral("*.from") };
            fetch << commonFlags() << QStringLiteral("--") << kindFolder << sidecars.path();
            const RcloneRun got = co_await m_runner->run(fetch);
            if (!self || m_stopping)
                co_return;
            fetched = got.ok();
        }
        const QString me = machineName();
        std::erase_if(copies, [&](const CopyThere &copy) {
            if (!copy.hasFrom || m_ledger.arrival({ kind, copy.name }, settings.target()))
                return false;
            QFile from(QDir(sidecars.path()).filePath(copy.name + fromSuffix()));
            if (!fetched || !from.open(QIODevice::ReadOnly))
                return true;
            return machineOfNote(from.read(4096)).compare(me, Qt::CaseInsensitive) != 0;
        });
    }

    // Oldest first, as the rule takes them: its last is the newest, which always stays.
    std::sort(copies.begin(), copies.end(), [](const CopyThere &a, const CopyThere &b) {
        return std::tie(a.time, a.sequence, a.name) < std::tie(b.time, b.sequence, b.name);
    });
    const backup::PolicyKind policyKind
        = kind == latin(backup::firstBootFolder) ? backup::PolicyKind::Launch : backup::PolicyKind::Manual;
    std::vector<backup::CopyTime> times;
    for (const CopyThere &copy : copies)
        times.push_back({ policyKind, copy.time });
    const std::time_t now
        = backup::timeFromStamp(m_options.clock().toString(QStringLiteral("yyyyMMdd_HHmmss")).toStdString())
              .value_or(0);
    for (const std::size_t i : backup::keepPolicyToRemove(times, now, policy)) {
        const CopyName copy { kind, copies[i].name };
        if (!co_await removeThere(copy, copies[i].hasFrom, settings) || !self || m_stopping)
            co_return;
    }
    if (self)
        bump();
}

QCoro::Task<bool> SecondPlaceManager::removeThere(CopyName copy, bool hasFrom, SecondPlaceSettings settings)
{
    QPointer<SecondPlaceManager> self(this);
    const QString folder = remoteFolderOf(copy, settings);
    QStringList deleteList { QStringLiteral("deletefile") };
    deleteList << commonFlags() << QStringLiteral("--") << folder + latin(manifest::manifestSuffix);
    const RcloneRun listGone = co_await m_runner->run(deleteList);
    if (!self || m_stopping)
        co_return false;
    // A list already gone is what a removal cut short leaves; anything else keeps the copy.
    if (!listGone.ok() && !listGone.err.contains("not found")) {
        qDebug().noquote() << "Could not remove " + folder + ": " + lastErrorLine(listGone.err);
        co_return false;
    }
    QStringList purge { QStringLiteral("purge") };
    purge << commonFlags() << QStringLiteral("--") << folder;
    const RcloneRun folderGone = co_await m_runner->run(purge);
    if (!self || m_stopping)
        co_return false;
    if (!folderGone.ok()) {
        // The next pass removes the rest: the list is gone, so it is no copy meanwhile.
        qDebug().noquote() << "Could not remove " + folder + ": " + lastErrorLine(folderGone.err);
        co_return false;
    }
    if (hasFrom) {
        QStringList deleteFrom { QStringLiteral("deletefile") };
        deleteFrom << commonFlags() << QStringLiteral("--") << folder + fromSuffix();
        co_await m_runner->run(deleteFrom);
        if (!self)
            co_return false;
    }
    qDebug().noquote() << "Removed from " + settings.target() + " by the keep policy: " + copy.kind + "/" + copy.name;
    m_ledger.forget(copy);
    co_return true;
}

} // namespace kestrane
