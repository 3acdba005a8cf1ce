#include "support/rclone_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

namespace kestrane::test {
namespace {

quint16 freePort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

QProcessEnvironment withoutConfigFile()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The player's own remotes stay out of a test, and a test's out of theirs.
    env.insert(QStringLiteral("RCLONE_CONFIG"), QDir::temp().filePath(QStringLiteral("kestrane-no-rclone.conf")));
    return env;
}

} // namespace

bool haveRclone()
{
    return !QStandardPaths::findExecutable(QStringLiteral("rclone")).isEmpty();
}

QString obscured(const QString &password)
{
    QProcess process;
    process.setProcessEnvironment(withoutConfigFile());
    process.start(QStringLiteral("rclone"), { QStringLiteral("obscure"), QStringLiteral("--"), password });
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

WebdavServer::WebdavServer(QString root, QString user, QString password)
    : m_root(std::move(root))
    , m_user(std::move(user))
    , m_password(std::move(password))
{
}

WebdavServer::~WebdavServer()
{
    kill();
}

QString WebdavServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

bool WebdavServer::start()
{
    // Another test may take a free port between the probe and the server's bind: try anew.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (m_port == 0 || attempt > 0)
            m_port = freePort();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(withoutConfigFile());
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral("rclone"),
            { QStringLiteral("serve"), QStringLiteral("webdav"), QStringLiteral("--addr"),
                QStringLiteral("127.0.0.1:%1").arg(m_port), QStringLiteral("--user"), m_user, QStringLiteral("--pass"),
                m_password, QStringLiteral("--"), m_root });
        if (!m_process->waitForStarted(10000))
            return false;
        // Ready once it accepts a connection, or failed once it has ended.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 20000 && m_process->state() == QProcess::Running) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(200))
                return true;
            m_process->waitForFinished(50);
        }
        kill();
    }
    return false;
}

void WebdavServer::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(10000);
    }
    m_process.reset();
}

QProcessEnvironment WebdavServer::remoteEnvironment(const QString &name, const QString &password) const
{
    QProcessEnvironment env = withoutConfigFile();
    const QString prefix = QStringLiteral("RCLONE_CONFIG_%1_").arg(name.toUpper());
    env.insert(prefix + QStringLiteral("TYPE"), QStringLiteral("webdav"));
    env.insert(prefix + QStringLiteral("URL"), url());
    env.insert(prefix + QStringLiteral("USER"), m_user);
    env.insert(prefix + QStringLiteral("PASS"), obscured(password.isEmpty() ? m_password : password));
    return env;
}

} // namespace kestrane::test
