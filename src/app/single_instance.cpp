#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QLocalSocket>

#include <memory>

namespace kestrane {

SingleInstance::SingleInstance(QString key, QObject *parent)
    : QObject(parent)
    , m_key(std::move(key))
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server.nextPendingConnection()) {
            // One line, "show <folder>"; a start that says nothing still asks to be shown.
            auto answered = std::make_shared<bool>(false);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket, answered] {
                if (*answered || !socket->canReadLine())
                    return;
                *answered = true;
                const QString line = QString::fromUtf8(socket->readLine()).trimmed();
                Q_EMIT activationRequested(line.startsWith(QLatin1String("show ")) ? line.mid(5) : QString());
            });
            connect(socket, &QLocalSocket::disconnected, this, [this, socket, answered] {
                if (!*answered) {
                    *answered = true;
                    Q_EMIT activationRequested({});
                }
                socket->deleteLater();
            });
        }
    });
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::defaultKey()
{
    QString user = qEnvironmentVariable("USERNAME");
    if (user.isEmpty())
        user = qEnvironmentVariable("USER");
    // Hashed: the name becomes part of a pipe name and a file name.
    return QStringLiteral("kestrane-")
        + QString::fromLatin1(QCryptographicHash::hash(user.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
}

bool SingleInstance::claim(const QString &folder)
{
    m_lock = std::make_unique<QLockFile>(QDir::temp().filePath(m_key + QStringLiteral(".lock")));
    // Never stale by age: only a lock whose process has died is taken over.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        // A channel left by a crashed first instance would refuse to listen.
        QLocalServer::removeServer(m_key);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server.listen(m_key))
            qDebug().noquote() << QStringLiteral("Could not listen for a second start: ") + m_server.errorString();
        return true;
    }
    QLocalSocket socket;
    socket.connectToServer(m_key);
    if (socket.waitForConnected(2000)) {
        socket.write(QStringLiteral("show %1\n").arg(folder).toUtf8());
        socket.waitForBytesWritten(1000);
        socket.disconnectFromServer();
    }
    return false;
}

} // namespace kestrane
