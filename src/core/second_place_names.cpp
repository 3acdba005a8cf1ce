// Whose copy a name there is: each copy there has beside it a note of the machine that sent it,
// `<name>.from`, sent before the copy itself so that a name in use by one PC is never taken by
// another, which sends its copy of the same second under the next free name instead.

#include "core/second_place_manager.h"

#include "base/backup_layout.h"
#include "base/backup_manifest.h"
#include "core/config_manager.h"
#include "core/second_place_internal.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

namespace kestrane {

using namespace secondplace;

namespace {

const QString &machineKey()
{
    static const QString key = QStringLiteral("machine");
    return key;
}

const QString &copyKey()
{
    static const QString key = QStringLiteral("copy");
    return key;
}

// The copy's name on the PC that sent it, which tells that PC its own copies there.
const QString &nameKey()
{
    static const QString key = QStringLiteral("name");
    return key;
}

QString qualified(const CopyName &copy)
{
    return copy.kind + QLatin1Char('/') + copy.name;
}

// One line: notes read together in one run of rclone still say each which copy they are of.
QByteArray noteOf(const CopyName &there, const QString &name, const QString &machine)
{
    return QJsonDocument(
               QJsonObject { { copyKey(), qualified(there) }, { nameKey(), name }, { machineKey(), machine } })
               .toJson(QJsonDocument::Compact)
        + '\n';
}

// A machine name as it may be shown: printable and short, whatever another PC wrote.
QString shownMachine(QString name)
{
    name.removeIf([](QChar c) { return !c.isPrint(); });
    return name.trimmed().left(64);
}

// The names a copy may have there, its own first: "…_savefile", "…_savefile-2", …
QStringList candidatesFor(const QString &name)
{
    const std::optional<backup::BackupName> parsed = backup::parseBackupName(name.toStdString());
    if (!parsed)
        return { name };
    QStringList names { name };
    for (int sequence = parsed->sequence + 1; sequence < 1000; ++sequence)
        names << QString::fromStdString(backup::timestampedFolderName(parsed->timestamp, sequence));
    return names;
}

} // namespace

QString secondplace::machineOfNote(const QByteArray &note)
{
    return QJsonDocument::fromJson(note.trimmed()).object().value(machineKey()).toString();
}

QString SecondPlaceManager::remoteNameOf(const CopyName &copy, const QString &target) const
{
    const std::optional<UploadLedger::Arrival> arrival = m_ledger.arrival(copy, target);
    return arrival && !arrival->remoteName.isEmpty() ? arrival->remoteName : copy.name;
}

QCoro::Task<std::optional<QString>> SecondPlaceManager::claimName(
    CopyName copy, SecondPlaceSettings settings, QStringList present, QString listPath)
{
    QPointer<SecondPlaceManager> self(this);
    const QString kindFolder = joinRemote(settings.target(), copy.kind);
    const QString machine = machineName();
    const auto cat = [this, kindFolder](const QString &file) {
        QStringList arguments { QStringLiteral("cat") };
        arguments << commonFlags() << QStringLiteral("--") << joinRemote(kindFolder, file);
        return m_runner->run(arguments);
    };
    for (const QString &name : candidatesFor(copy.name)) {
        const QString note = name + QStringLiteral(".from");
        const bool noted = present.contains(note);
        const bool used = noted || present.contains(name + QLatin1Char('/'))
            || present.contains(name + latin(backup::incompleteSuffix) + QLatin1Char('/'))
            || present.contains(name + latin(manifest::manifestSuffix));
        if (noted) {
            // Ours when the note names this machine and this copy: an upload to go on with.
            const RcloneRun read = co_await cat(note);
            if (!self)
                co_return std::nullopt;
            if (!accept(read, settings))
                co_return std::nullopt;
            const QJsonObject fields = QJsonDocument::fromJson(read.out.trimmed()).object();
            if (fields.value(nameKey()).toString() == copy.name
                && fields.value(machineKey()).toString().compare(machine, Qt::CaseInsensitive) == 0)
                co_return name;
            continue;
        }
        if (used) {
            // Sent before machines were noted: ours when it is under the copy's own name and,
            // once complete, holds our list; another PC's made in the same second otherwise.
            if (name != copy.name)
                continue;
            if (present.contains(name + latin(manifest::manifestSuffix))) {
                const RcloneRun theirs = co_await cat(name + latin(manifest::manifestSuffix));
                if (!self)
                    co_return std::nullopt;
                if (!accept(theirs, settings))
                    co_return std::nullopt;
                QFile ours(listPath);
                if (!ours.open(QIODevice::ReadOnly) || ours.readAll() != theirs.out) {
                    qDebug().noquote() << "Another copy named " + name + " is on " + settings.target()
                            + ": this PC's goes under the next free name";
                    continue;
                }
            }
        }
        // The note goes first: from now on the name is this PC's.
        QTemporaryDir scratch;
        QFile file(scratch.filePath(QStringLiteral("note")));
        const QByteArray text = noteOf({ copy.kind, name }, copy.name, machine);
        if (!scratch.isValid() || !file.open(QIODevice::WriteOnly) || file.write(text) != text.size()
            || !file.flush()) {
            m_failure = { RemoteProblem::Other,
                QStringLiteral("Kestrane could not write a file in %1: %2")
                    .arg(QDir::toNativeSeparators(QDir::tempPath()), file.errorString()) };
            co_return std::nullopt;
        }
        file.close();
        QStringList send { QStringLiteral("copyto") };
        send << transferFlags() << QStringLiteral("--") << file.fileName() << joinRemote(kindFolder, note);
        if (!co_await step(send, settings) || !self)
            co_return std::nullopt;
        co_return name;
    }
    m_failure = { RemoteProblem::Other,
        QStringLiteral("%1 holds too many copies named %2.").arg(settings.target(), copy.name) };
    co_return std::nullopt;
}

QCoro::Task<QHash<QString, QString>> SecondPlaceManager::machinesThere(SecondPlaceSettings settings)
{
    // All notes in one run of rclone: each line says whose copy it is.
    QStringList cat { QStringLiteral("cat"), QStringLiteral("--max-depth"), QStringLiteral("2"),
        QStringLiteral("--include"), QStringLiteral("*.from") };
    cat << commonFlags() << QStringLiteral("--") << settings.target();
    const RcloneRun run = co_await m_runner->run(cat);
    QHash<QString, QString> machines;
    if (!run.ok())
        co_return machines; // the rows then go without a machine
    for (const QByteArray &line : run.out.split('\n')) {
        const QJsonObject fields = QJsonDocument::fromJson(line.trimmed()).object();
        const QString copy = fields.value(copyKey()).toString();
        const QString machine = shownMachine(fields.value(machineKey()).toString());
        if (!copy.isEmpty() && !machine.isEmpty())
            machines.insert(copy, machine);
    }
    co_return machines;
}

} // namespace kestrane
