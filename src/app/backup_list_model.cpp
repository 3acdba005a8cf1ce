#include "app/backup_list_model.h"

#include "app/backups_controller.h"

#include <QDateTime>
#include <QDir>
#include <QLocale>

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

BackupListModel::Row BackupListModel::rowOf(const BackupEntry &entry)
{
    const QDateTime time
        = QDateTime::fromString(QString::fromStdString(entry.timestamp), QStringLiteral("yyyyMMdd_HHmmss"));
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    return { entry.kind, kindText(entry.kind),
        time.isValid() ? english.toString(time.date(), QStringLiteral("d MMM yyyy")) : QString(),
        time.isValid() ? time.toString(QStringLiteral("HH:mm:ss")) : QString(),
        QDir::toNativeSeparators(QString::fromStdString(entry.path)), std::nullopt, entry.missingCount,
        missingOf(entry) };
}

QString BackupListModel::incompleteText(const Row &row)
{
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
    }
    return {};
}

QHash<int, QByteArray> BackupListModel::roleNames() const
{
    return { { KindRole, "kind" }, { DateRole, "date" }, { TimeRole, "time" }, { PathRole, "path" },
        { FilesRole, "files" }, { SizeRole, "size" }, { IsMirrorRole, "isMirror" }, { SpokenNameRole, "spokenName" },
        { IncompleteRole, "incomplete" } };
}

void BackupListModel::setRows(std::vector<Row> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

void BackupListModel::setSize(int row, BackupSize size)
{
    if (row < 0 || row >= int(m_rows.size()))
        return;
    m_rows[std::size_t(row)].size = size;
    const QModelIndex changed = index(row);
    Q_EMIT dataChanged(changed, changed, { FilesRole, SizeRole });
}

QVariantMap BackupListModel::rowMap(int row) const
{
    const QModelIndex at = index(row);
    return {
        { QStringLiteral("kind"), data(at, KindRole) },
        { QStringLiteral("date"), data(at, DateRole) },
        { QStringLiteral("time"), data(at, TimeRole) },
        { QStringLiteral("files"), data(at, FilesRole) },
        { QStringLiteral("size"), data(at, SizeRole) },
        { QStringLiteral("path"), data(at, PathRole) },
        { QStringLiteral("incomplete"), data(at, IncompleteRole) },
    };
}

} // namespace kestrane
