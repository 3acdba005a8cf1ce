/*
 * Runs rclone as a child process that serves a folder on the loopback address, and builds the
 * environment in which a client finds it. start() picks a port, launches the server and polls
 * until it accepts a connection. kill() ends the process but keeps the port number, which url()
 * and remoteEnvironment() read, so both are of use only after a start().
 */
#include "support/rclone_server.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace kestrane::test {
namespace {

quint16 freePort()
{
    // Port 0 lets the system choose. The probe closes on return, which frees the port for the
    // server.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

// The player's own remotes stay out of a test, and a test's out of theirs: rclone gets a
// configuration file of its own (its SFTP client writes what it learns of a server there).
QProcessEnvironment withConfigFile(const QString &path)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("RCLONE_CONFIG"), path);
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
    QTemporaryDir config;
    process.setProcessEnvironment(withConfigFile(config.filePath(QStringLiteral("rclone.conf"))));
    // The "--" ends the options, so a password that begins with a dash is still read as the
    // argument.
    process.start(QStringLiteral("rclone"), { QStringLiteral("obscure"), QStringLiteral("--"), password });
    process.waitForFinished(30000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

RcloneServer::RcloneServer(QString root, QString user, QString password, Protocol protocol)
    : m_root(std::move(root))
    , m_user(std::move(user))
    , m_password(std::move(password))
    , m_protocol(protocol)
{
}

RcloneServer::~RcloneServer()
{
    // Ends the server before the members go, among them the temporary folder with its
    // configuration.
    kill();
}

QString RcloneServer::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

bool RcloneServer::start()
{
    // Another test may take a free port between the probe and the server's bind: try anew.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The first attempt keeps the port of an earlier start, so clients find the server again
        // at the same url(); attempts 1 to 4 each ask for a new one.
        if (m_port == 0 || attempt > 0)
            m_port = freePort();
        m_process = std::make_unique<QProcess>();
        m_process->setProcessEnvironment(withConfigFile(m_config.filePath(QStringLiteral("server.conf"))));
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(QStringLiteral("rclone"),
            { QStringLiteral("serve"), m_protocol == Protocol::Sftp ? QStringLiteral("sftp") : QStringLiteral("webdav"),
                QStringLiteral("--addr"), QStringLiteral("127.0.0.1:%1").arg(m_port), QStringLiteral("--user"), m_user,
                QStringLiteral("--pass"), m_password, QStringLiteral("--"), m_root });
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
            // Serves as the pause between tries, and returns early if the server ends, for example
            // because its port was taken.
            m_process->waitForFinished(50);
        }
        kill();
    }
    return false;
}

void RcloneServer::kill()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        // Waits for the real end, so that the port is released before a restart binds it again.
        m_process->waitForFinished(10000);
    }
    m_process.reset();
}

QProcessEnvironment RcloneServer::remoteEnvironment(const QString &name, const QString &password) const
{
    QProcessEnvironment env = withConfigFile(m_config.filePath(QStringLiteral("rclone.conf")));
    // The name "nas" gives variables such as RCLONE_CONFIG_NAS_TYPE.
    const QString prefix = QStringLiteral("RCLONE_CONFIG_%1_").arg(name.toUpper());
    if (m_protocol == Protocol::Sftp) {
        env.insert(prefix + QStringLiteral("TYPE"), QStringLiteral("sftp"));
        env.insert(prefix + QStringLiteral("HOST"), QStringLiteral("127.0.0.1"));
        env.insert(prefix + QStringLiteral("PORT"), QString::number(m_port));
    } else {
        env.insert(prefix + QStringLiteral("TYPE"), QStringLiteral("webdav"));
        env.insert(prefix + QStringLiteral("URL"), url());
    }
    env.insert(prefix + QStringLiteral("USER"), m_user);
    // An empty `password` means the one held now, which setPassword() may have changed since the
    // server started.
    env.insert(prefix + QStringLiteral("PASS"), obscured(password.isEmpty() ? m_password : password));
    return env;
}

} // namespace kestrane::test
