#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kestrane::test {

// rclone's own WebDAV or SFTP server on the loopback address, on a free port, serving `root`
// with a user and a password; stopped by its destructor. Nothing here reaches beyond 127.0.0.1.
class RcloneServer {
public:
    enum class Protocol { WebDav, Sftp };
    explicit RcloneServer(QString root, QString user = QStringLiteral("player"),
        QString password = QStringLiteral("s3cret"), Protocol protocol = Protocol::WebDav);
    ~RcloneServer();

    // Starts it (again on the same port after a stop); false when rclone is missing or the
    // server did not answer.
    bool start();
    // Kills it at once, as a lost connection or a crashed NAS would end it.
    void kill();
    // The password it asks for from its next start on (the player changed it there).
    void setPassword(const QString &password) { m_password = password; }

    quint16 port() const { return m_port; }
    QString url() const;
    const QString &root() const { return m_root; }

    // The environment under which the player's rclone knows this server as the remote
    // `name` (RCLONE_CONFIG_<NAME>_*), with `password` as its saved one, and no config file.
    QProcessEnvironment remoteEnvironment(const QString &name, const QString &password = {}) const;

private:
    QString m_root;
    QString m_user;
    QString m_password;
    Protocol m_protocol;
    QTemporaryDir m_config;
    quint16 m_port = 0;
    std::unique_ptr<QProcess> m_process;
};

// Whether Debian's rclone is installed; the tests that need it skip without it.
bool haveRclone();
// `rclone obscure`: how rclone keeps a password in its environment variables.
QString obscured(const QString &password);

} // namespace kestrane::test
