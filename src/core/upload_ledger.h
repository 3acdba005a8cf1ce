#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace kestrane {

// One copy of the backup folder as the second place knows it: "manual-save" and
// "20250314_093005_savefile".
struct CopyName {
    QString kind;
    QString name;
    bool operator==(const CopyName &) const = default;
    // A launch copy (its kind is the launch copies' folder), else a manual one.
    bool isLaunchCopy() const;
};

// What waits to leave the PC and what has arrived, kept in a small file beside the
// settings so that an upload cut short by an exit or a lost connection goes on at the next
// start. The file is replaced whole through a temporary file: a kill leaves the old one.
class UploadLedger {
public:
    static constexpr const char *fileName = "kestrane_uploads.json";

    struct Arrival {
        CopyName copy;
        QString target; // where it went: "onedrive:Kestrane"
        QDateTime checked; // when its content was last found as its list says, there
        // Its name there when another PC's copy had its name first ("…_savefile-2"); empty
        // when it is the copy's own.
        QString remoteName;
    };

    // An empty path keeps the ledger in memory only.
    explicit UploadLedger(QString path = {});

    // Reads the file; a missing or unreadable one is an empty ledger (logged).
    void load();

    const QList<CopyName> &waiting() const { return m_waiting; }
    // Adds a copy at the end unless it waits already; saves.
    void enqueue(const CopyName &copy);
    // Takes a copy off the queue; saves.
    void remove(const CopyName &copy);
    // The copy arrived at `target` and was checked there at `when`; saves.
    void arrived(const CopyName &copy, const QString &target, const QDateTime &when, const QString &remoteName = {});
    std::optional<Arrival> arrival(const CopyName &copy, const QString &target) const;
    void forget(const CopyName &copy);
    // The copies of `kind` that arrived at `target`.
    QList<CopyName> arrivedOfKind(const QString &kind, const QString &target) const;

private:
    void save() const;

    QString m_path;
    QList<CopyName> m_waiting;
    QList<Arrival> m_arrivals;
};

} // namespace kestrane
