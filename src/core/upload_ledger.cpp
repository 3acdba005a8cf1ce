/*
 * Keeps two lists about backup copies: those waiting for upload, in the order they were queued,
 * and those that have arrived at a target. load() replaces both from one JSON file, and the
 * methods that change a list then write the whole file again through save(). The lists are
 * independent: arrived() leaves a waiting entry in place until remove() is called for it. With an
 * empty path nothing is read or written, and the lists live in memory only.
 */
#include "core/upload_ledger.h"

#include "base/backup_layout.h"

#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace kestrane {

bool CopyName::isLaunchCopy() const
{
    // The length is passed explicitly, so the comparison does not depend on a terminating zero.
    return kind == QLatin1String(backup::firstBootFolder.data(), qsizetype(backup::firstBootFolder.size()));
}

namespace {

// A ledger is a few kilobytes; a larger file is not ours.
constexpr qint64 maxSize = 4 * 1024 * 1024;

QJsonObject toJson(const CopyName &copy)
{
    return { { QStringLiteral("kind"), copy.kind }, { QStringLiteral("name"), copy.name } };
}

CopyName copyOf(const QJsonObject &object)
{
    // A missing or non-string field becomes an empty string, which isPlain() then rejects.
    return { object.value(QStringLiteral("kind")).toString(), object.value(QStringLiteral("name")).toString() };
}

// Only the names the backup folder uses: a hand-edited ledger never sends another folder.
bool isPlainName(const QString &name)
{
    // Dots are refused only as the whole name: ".." fails, while "a..b" passes.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.startsWith(QLatin1Char('-'));
}

bool isPlain(const CopyName &copy)
{
    return isPlainName(copy.kind) && isPlainName(copy.name);
}

} // namespace

UploadLedger::UploadLedger(QString path)
    : m_path(std::move(path))
{
}

void UploadLedger::load()
{
    // Cleared before any early return, so a missing or unreadable file leaves empty lists rather
    // than stale ones.
    m_waiting.clear();
    m_arrivals.clear();
    if (m_path.isEmpty())
        return;
    QFile file(m_path);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxSize) {
        qDebug().noquote() << "Error reading the upload list: " + m_path;
        return;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    // Text that does not parse gives a null document, so this test catches both broken JSON and a
    // top-level array.
    if (!doc.isObject()) {
        qDebug().noquote() << "Error reading the upload list: " + error.errorString();
        return;
    }
    for (const QJsonValue &value : doc.object().value(QStringLiteral("waiting")).toArray()) {
        const CopyName copy = copyOf(value.toObject());
        // The first of several equal entries keeps its place, matching the no-duplicates rule of
        // enqueue().
        if (isPlain(copy) && !m_waiting.contains(copy))
            m_waiting.append(copy);
    }
    for (const QJsonValue &value : doc.object().value(QStringLiteral("arrived")).toArray()) {
        const QJsonObject object = value.toObject();
        Arrival arrival { copyOf(object), object.value(QStringLiteral("target")).toString(),
            QDateTime::fromString(object.value(QStringLiteral("checked")).toString(), Qt::ISODate),
            object.value(QStringLiteral("remoteName")).toString() };
        // Empty is allowed here: it means the remote name equals the copy's own.
        if (!arrival.remoteName.isEmpty() && !isPlainName(arrival.remoteName))
            continue;
        if (isPlain(arrival.copy))
            m_arrivals.append(arrival);
    }
}

void UploadLedger::enqueue(const CopyName &copy)
{
    if (m_waiting.contains(copy))
        return;
    m_waiting.append(copy);
    save();
}

void UploadLedger::remove(const CopyName &copy)
{
    if (m_waiting.removeAll(copy) > 0)
        save();
}

void UploadLedger::arrived(
    const CopyName &copy, const QString &target, const QDateTime &when, const QString &remoteName)
{
    // One entry per copy and target: a repeated arrival replaces the old one and moves to the end,
    // while arrivals at other targets stay.
    m_arrivals.removeIf([&](const Arrival &a) { return a.copy == copy && a.target == target; });
    m_arrivals.append({ copy, target, when, remoteName == copy.name ? QString() : remoteName });
    save();
}

std::optional<UploadLedger::Arrival> UploadLedger::arrival(const CopyName &copy, const QString &target) const
{
    for (const Arrival &a : m_arrivals) {
        if (a.copy == copy && a.target == target)
            return a;
    }
    return std::nullopt;
}

QList<CopyName> UploadLedger::arrivedOfKind(const QString &kind, const QString &target) const
{
    QList<CopyName> copies;
    for (const Arrival &a : m_arrivals) {
        if (a.copy.kind == kind && a.target == target)
            copies << a.copy;
    }
    return copies;
}

void UploadLedger::forget(const CopyName &copy)
{
    // Drops the copy's arrivals at every target; the file is rewritten only if there were some.
    if (m_arrivals.removeIf([&](const Arrival &a) { return a.copy == copy; }) > 0)
        save();
}

void UploadLedger::save() const
{
    if (m_path.isEmpty())
        return;
    QJsonArray waiting;
    for (const CopyName &copy : m_waiting)
        waiting.append(toJson(copy));
    QJsonArray arrived;
    for (const Arrival &a : m_arrivals) {
        QJsonObject object = toJson(a.copy);
        object.insert(QStringLiteral("target"), a.target);
        object.insert(QStringLiteral("checked"), a.checked.toString(Qt::ISODateWithMs));
        // Left out when empty; load() reads the absent key back as empty.
        if (!a.remoteName.isEmpty())
            object.insert(QStringLiteral("remoteName"), a.remoteName);
        arrived.append(object);
    }
    const QByteArray bytes = QJsonDocument(QJsonObject {
                                               { QStringLiteral("waiting"), waiting },
                                               { QStringLiteral("arrived"), arrived },
                                           })
                                 .toJson(QJsonDocument::Indented);
    // QSaveFile replaces the old file only on commit(), so a failed or short write leaves the
    // previous ledger intact. The lists in memory keep the change, and the next save writes them
    // in full.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        qDebug().noquote() << "Error writing the upload list: " + file.errorString();
}

} // namespace kestrane
