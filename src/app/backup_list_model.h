#pragma once

#include "core/backup_library.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <vector>

namespace kestrane {

// The rows of the Backups page. Names come at once; each row's size arrives later, on its
// own, so that a long list is shown before its folders have been walked.
class BackupListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        DateRole,
        TimeRole,
        PathRole,
        FilesRole, // -1 while unknown
        SizeRole, // text; empty while unknown
        IsMirrorRole,
        SpokenNameRole, // "launch backup of 16 Dec 2026 00:37:12", for screen readers and messages
        IncompleteRole, // "Incomplete: 3 files missing"; empty for a complete copy
        OwnerRole, // "Saves of alice on DESKTOP-1" where the rows hold the saves of more than one owner
    };

    struct Row {
        BackupKind kind;
        QString kindText;
        QString date;
        QString time;
        QString path;
        std::optional<BackupSize> size;
        quint64 missingCount = 0; // entries of the saves the copy lacks
        QStringList missing; // the first few of them
        std::optional<backup::MirrorOwner> owner; // whose saves, for the mirror and its history
        QString ownerText; // set by setRows, from the owners of all the rows
        QDateTime when; // invalid when the name holds no time
    };

    explicit BackupListModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setRows(std::vector<Row> rows);
    void setSize(int row, BackupSize size);
    const std::vector<Row> &rows() const { return m_rows; }
    // The row as the page and tests read it: kind, date, time, files, size, path.
    QVariantMap rowMap(int row) const;

    static Row rowOf(const BackupEntry &entry);
    static QString spokenName(const Row &row);
    static QString incompleteText(const Row &row);
    // The other rows by how close in time they are to row `index`, closest first (the older
    // of two as close), rows without a time last: where a good state nearest to a damaged
    // one is looked for.
    static std::vector<int> byCloseness(const std::vector<Row> &rows, int index);
    // How far `other` is from `from`: "from the same moment", "40 s earlier", "5 min later",
    // "2 h 10 min earlier", "3 days later".
    static QString timeApart(const Row &from, const Row &other);
    // Names the owner of each row that has one, when the rows have more than one owner.
    static void nameOwners(std::vector<Row> &rows);

private:
    std::vector<Row> m_rows;
};

} // namespace kestrane
