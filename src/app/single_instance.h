#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

namespace kestrane {

// One Kestrane per user. Two would each take their own backups of the same saves and
// clean up each other's work; a second start instead brings the first one's window forward.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `key` names the lock and the channel; the default is per user.
    explicit SingleInstance(QString key = defaultKey(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one Kestrane. False when another one runs: it has
    // been asked to show its window, and told `folder` (this start's own), and this process
    // should end.
    bool claim(const QString &folder = {});

    static QString defaultKey();

Q_SIGNALS:
    // Another start asked this one to show itself; `folder` is where that start ran from
    // (empty when it did not say).
    void activationRequested(const QString &folder);

private:
    QString m_key;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

} // namespace kestrane
