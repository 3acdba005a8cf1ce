/*
 * Turns backup entries into display rows for a Qt list view. rowOf builds a row from one entry,
 * setRows works out the owner labels across the whole set and swaps it in, and setSize fills in a
 * row's size afterwards. Both data and rowMap read the stored rows, rowMap by way of data, so a
 * text is the same whichever way it is asked for. The static helpers work on the rows passed to
 * them and touch no member: byCloseness orders rows by distance in time, and timeApart puts such a
 * distance into words.
 */
#include "app/backup_list_model.h"

#include "app/backups_controller.h"

#include <QDateTime>

#include <QDir>
#include <QLocale>
#include <algorithm>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace kestrane {
namespace {

QString kindText(BackupKind kind)
{
    switch (kind) {
    case BackupKind::Launch:
        return QStringLiteral("Launch");
    case BackupKind::Manual:
        return QStringLiteral("Manual");
    case BackupKind::Mirror:
        // The words of the messages; the folder on the disk is current-save.
        return QStringLiteral("Latest mirror");
    case BackupKind::BeforeRestore:
        return QStringLiteral("Before restore");
    case BackupKind::History:
        return QStringLiteral("History");
    }
    // Reached by a value outside the cases above. Without a default case, compilers that check
    // switches can warn when a new kind has no text here.
    return {};
}

QStringList missingOf(const BackupEntry &entry)
{
    QStringList names;
    for (const std::string &name : entry.missing)
        names.append(QDir::toNativeSeparators(QString::fromStdString(name)));
    return names;
}

} // namespace

BackupListModel::BackupListModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

// Leaves the size unset and the owner text empty, since setSize and nameOwners fill them later.
// The timestamp 20261216_003712 gives "16 Dec 2026" and "00:37:12"; one that does not parse gives
// empty texts and an invalid `when`, but the row is still returned.
BackupListModel::Row BackupListModel::rowOf(const BackupEntry &entry)
{
    const QDateTime time
        = QDateTime::fromString(QString::fromStdString(entry.timestamp), QStringLiteral("yyyyMMdd_HHmmss"));
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    return { entry.kind, kindText(entry.kind),
        time.isValid() ? english.toString(time.date(), QStringLiteral("d MMM yyyy")) : QString(),
        time.isValid() ? time.toString(QStringLiteral("HH:mm:ss")) : QString(),
        QDir::toNativeSeparators(QString::fromStdString(entry.path)), std::nullopt, entry.missingCount,
        missingOf(entry), entry.owner, {}, time };
}

// The result holds indexes into `rows`, not rows, and leaves out `index` itself. An index out of
// range gives an empty list.
std::vector<int> BackupListModel::byCloseness(const std::vector<Row> &rows, int index)
{
    std::vector<int> order;
    if (index < 0 || index >= int(rows.size()))
        return order;
    const QDateTime &from = rows[std::size_t(index)].when;
    for (int i = 0; i < int(rows.size()); ++i)
        if (i != index)
            order.push_back(i);
    // Seconds apart, and whether the other is later: a tie goes to the older state.
    const auto key = [&](int i) {
        const QDateTime &when = rows[std::size_t(i)].when;
        // The largest key sends a row without a time to the end. When the starting row has no
        // time, the others all get this same key, and the stable sort leaves them in list order.
        if (!from.isValid() || !when.isValid())
            return std::pair { std::numeric_limits<qint64>::max(), true };
        const qint64 apart = from.secsTo(when);
        // From 12:00, the rows at 11:58 and 12:02 get {120, false} and {120, true}; false sorts
        // before true, so 11:58 comes first.
        return std::pair { std::abs(apart), apart > 0 };
    };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) < key(b); });
    return order;
}

QString BackupListModel::timeApart(const Row &from, const Row &other)
{
    if (!from.when.isValid() || !other.when.isValid())
        return {};
    const qint64 apart = from.when.secsTo(other.when);
    const qint64 seconds = std::abs(apart);
    if (seconds == 0)
        return QStringLiteral("from the same moment");
    // Rounds to the nearest minute: 89 s gives 1 and 90 s gives 2. The larger units are chosen by
    // the rounded value, so 3570 s becomes 60 minutes and reads "1 h" rather than "60 min".
    const qint64 minutes = (seconds + 30) / 60;
    QString distance;
    if (seconds < 60)
        distance = QStringLiteral("%1 s").arg(seconds);
    else if (minutes < 60)
        distance = QStringLiteral("%1 min").arg(minutes);
    else if (minutes < 24 * 60)
        distance = minutes % 60 ? QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60)
                                : QStringLiteral("%1 h").arg(minutes / 60);
    else {
        // Rounds to the nearest day: 35 h gives 1 and 36 h gives 2.
        const qint64 days = (minutes + 12 * 60) / (24 * 60);
        distance = days == 1 ? QStringLiteral("1 day") : QStringLiteral("%1 days").arg(days);
    }
    return distance + (apart < 0 ? QStringLiteral(" earlier") : QStringLiteral(" later"));
}

void BackupListModel::nameOwners(std::vector<Row> &rows)
{
    // The distinct owners have to be known before any row is labelled, hence two passes over the
    // rows.
    std::vector<backup::MirrorOwner> owners;
    for (const Row &row : rows) {
        if (row.owner && std::none_of(owners.begin(), owners.end(), [&](const backup::MirrorOwner &known) {
                return backup::sameOwner(known, *row.owner);
            }))
            owners.push_back(*row.owner);
    }
    for (Row &row : rows) {
        // Cleared first, so that rows labelled before do not keep a text their present set no
        // longer calls for.
        row.ownerText.clear();
        if (owners.size() < 2 || !row.owner)
            continue;
        const backup::MirrorOwner &owner = *row.owner;
        row.ownerText = QStringLiteral("Saves of %1 on %2")
                            .arg(QString::fromStdString(owner.account), QString::fromStdString(owner.machine));
        // Two save folders of one account: the folder is what tells them apart.
        const bool sharesAccount = std::any_of(owners.begin(), owners.end(), [&](const backup::MirrorOwner &other) {
            // Compares the two owners again with the save folder left blank on both sides, so that
            // machine and account alone decide.
            return !backup::sameOwner(other, owner)
                && backup::sameOwner({ other.machine, other.account, {} }, { owner.machine, owner.account, {} });
        });
        if (sharesAccount)
            row.ownerText += QStringLiteral(", ") + QDir::toNativeSeparators(QString::fromStdString(owner.saveFolder));
    }
}

QString BackupListModel::incompleteText(const Row &row)
{
    // Goes by the count, not by the length of `missing`, which may name fewer files than are gone.
    if (row.missingCount == 0)
        return {};
    return row.missingCount == 1 ? QStringLiteral("Incomplete: 1 file missing")
                                 : QStringLiteral("Incomplete: %1 files missing").arg(row.missingCount);
}

QString BackupListModel::spokenName(const Row &row)
{
    return QStringLiteral("%1 backup of %2 %3").arg(row.kindText.toLower(), row.date, row.time);
}

int BackupListModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: a valid parent is a row, and a row has no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant BackupListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(m_rows.size()))
        return {};
    const Row &row = m_rows[std::size_t(index.row())];
    switch (role) {
    case KindRole:
        return row.kindText;
    case DateRole:
        return row.date;
    case TimeRole:
        return row.time;
    case PathRole:
        return row.path;
    case FilesRole:
        return row.size ? QVariant::fromValue(qlonglong(row.size->fileCount)) : QVariant::fromValue(qlonglong(-1));
    case SizeRole:
        return row.size ? formatSize(row.size->totalBytes) : QString();
    case IsMirrorRole:
        return row.kind == BackupKind::Mirror;
    case SpokenNameRole:
        return spokenName(row);
    case IncompleteRole:
        return incompleteText(row);
    case OwnerRole:
        return row.ownerText;
    }
    return {};
}

QHash<int, QByteArray> BackupListModel::roleNames() const
{
    return { { KindRole, "kind" }, { DateRole, "date" }, { TimeRole, "time" }, { PathRole, "path" },
        { FilesRole, "files" }, { SizeRole, "size" }, { IsMirrorRole, "isMirror" }, { SpokenNameRole, "spokenName" },
        { IncompleteRole, "incomplete" }, { OwnerRole, "owner" } };
}

void BackupListModel::setRows(std::vector<Row> rows)
{
    beginResetModel();
    // Labels are set while the rows are still a local value, so the model never holds rows with
    // outdated owner texts.
    nameOwners(rows);
    m_rows = std::move(rows);
    endResetModel();
}

void BackupListModel::setSize(int row, BackupSize size)
{
    // `row` counts in the rows as last set; a size for a row beyond them is dropped.
    if (row < 0 || row >= int(m_rows.size()))
        return;
    m_rows[std::size_t(row)].size = size;
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, { FilesRole, SizeRole });
}

QVariantMap BackupListModel::rowMap(int row) const
{
    // Out of range, index() gives an invalid index: the map then has all its keys, with empty
    // values.
    const QModelIndex at = index(row);
    return {
        { QStringLiteral("kind"), data(at, KindRole) },
        { QStringLiteral("date"), data(at, DateRole) },
        { QStringLiteral("time"), data(at, TimeRole) },
        { QStringLiteral("files"), data(at, FilesRole) },
        { QStringLiteral("size"), data(at, SizeRole) },
        { QStringLiteral("path"), data(at, PathRole) },
        { QStringLiteral("incomplete"), data(at, IncompleteRole) },
        { QStringLiteral("owner"), data(at, OwnerRole) },
    };
}

} // namespace kestrane
