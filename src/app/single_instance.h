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
    // been asked to show its window, and this process should end.
    bool claim();

    static QString defaultKey();

Q_SIGNALS:
    // Another start asked this one to show itself.
    void activationRequested();

private:
    QString m_key;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer m_server;
};

} // namespace kestrane
