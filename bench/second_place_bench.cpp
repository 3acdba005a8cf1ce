// The second place against plain rclone: an upload of a save-like tree (sent, renamed,
// checked there, its list beside it) against `rclone copy` of the same tree to the same kind
// of server, and a manual backup while an upload runs against one without.
//
// Usage: second_place_bench [--full] [scratch folder]
//   default: 2,000 files / 100 MB; --full: 20,000 files / 1 GB (long)
// Servers are rclone's own (WebDAV: no hashes, so the copy is read back; SFTP: md5/sha1),
// on 127.0.0.1, started and stopped here.

#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/second_place_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <random>

namespace {

using namespace kestrane;

struct Server {
    QProcess process;
    quint16 port = 0;
    QString protocol;
    QProcessEnvironment env;

    bool start(const QString &kind, const QString &root, const QString &config)
    {
        protocol = kind;
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
        probe.close();
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("RCLONE_CONFIG"), config);
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("rclone"),
            { QStringLiteral("serve"), kind, QStringLiteral("--addr"), QStringLiteral("127.0.0.1:%1").arg(port),
                QStringLiteral("--user"), QStringLiteral("bench"), QStringLiteral("--pass"), QStringLiteral("bench"),
                QStringLiteral("--"), root });
        process.waitForStarted();
        for (int i = 0; i < 100 && process.state() == QProcess::Running; ++i) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            if (socket.waitForConnected(100))
                break;
            process.waitForFinished(100);
        }
        QProcess obscure;
        obscure.setProcessEnvironment(env);
        obscure.start(QStringLiteral("rclone"), { QStringLiteral("obscure"), QStringLiteral("bench") });
        obscure.waitForFinished();
        const QString prefix = QStringLiteral("RCLONE_CONFIG_BENCH_");
        env.insert(prefix + QStringLiteral("TYPE"), kind);
        if (kind == QLatin1String("sftp")) {
            env.insert(prefix + QStringLiteral("HOST"), QStringLiteral("127.0.0.1"));
            env.insert(prefix + QStringLiteral("PORT"), QString::number(port));
        } else {
            env.insert(prefix + QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:%1").arg(port));
        }
        env.insert(prefix + QStringLiteral("USER"), QStringLiteral("bench"));
        env.insert(prefix + QStringLiteral("PASS"), QString::fromUtf8(obscure.readAllStandardOutput()).trimmed());
        return process.state() == QProcess::Running;
    }
    ~Server()
    {
        process.kill();
        process.waitForFinished();
    }
};

void makeTree(const QString &root, int files, qint64 bytes)
{
    std::mt19937 random(42);
    const qint64 each = bytes / files;
    for (int i = 0; i < files; ++i) {
        const QString folder = QStringLiteral("%1/career%2").arg(root).arg(i % 40);
        QDir().mkpath(folder);
        std::string content(std::size_t(each), '\0');
        for (char &c : content)
            c = char(random());
        std::ofstream(QStringLiteral("%1/slot%2.dat").arg(folder).arg(i).toStdString(), std::ios::binary) << content;
    }
}

bool waitFor(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return true;
}

// Coroutines of their own, not lambdas: a lambda's captures die with it at the first wait.
QCoro::Task<> load(ConfigManager *config, bool *done)
{
    co_await config->init();
    *done = true;
}

QCoro::Task<> backUp(BackupManager *backups, bool *done)
{
    co_await backups->takeManualBackup();
    *done = true;
}

QCoro::Task<> sendTo(ConfigManager *config, QString folder)
{
    co_await config->saveSecondPlace({ true, QStringLiteral("bench:"), folder });
}

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

double plainCopy(const Server &server, const QString &tree, const QString &target)
{
    QProcess copy;
    copy.setProcessEnvironment(server.env);
    QElapsedTimer timer;
    timer.start();
    copy.start(QStringLiteral("rclone"), { QStringLiteral("copy"), QStringLiteral("--"), tree, target });
    copy.waitForFinished(-1);
    return seconds(timer);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const bool full = args.contains(QStringLiteral("--full"));
    QString scratchParent = QDir::tempPath();
    for (const QString &arg : args)
        if (!arg.startsWith(QLatin1String("--")))
            scratchParent = arg;
    const int files = full ? 20000 : 2000;
    const qint64 bytes = full ? (1LL << 30) : (100LL << 20);

    QTemporaryDir scratch(scratchParent + QStringLiteral("/kestrane-bench-XXXXXX"));
    QDir root(scratch.path());
    root.mkpath(QStringLiteral("saves"));
    root.mkpath(QStringLiteral("backups/manual-save"));
    root.mkpath(QStringLiteral("game"));
    std::ofstream(root.filePath(QStringLiteral("game/game.exe")).toStdString()) << "game";
    const QString copy = root.filePath(QStringLiteral("backups/manual-save/20260101_100000_savefile"));
    std::printf("tree: %d files, %lld MB\n", files, bytes >> 20);
    makeTree(copy, files, bytes);
    makeTree(root.filePath(QStringLiteral("saves")), files / 10, bytes / 10);
    const auto copyPath = fileops::fromUtf8(copy.toStdString());
    manifest::write(manifest::manifestPathOf(copyPath), manifest::record(copyPath));

    std::ofstream(root.filePath(QLatin1String(ConfigManager::fileName)).toStdString())
        << "[Paths]\nGameExecutablePath = " << root.filePath(QStringLiteral("game/game.exe")).toStdString()
        << "\nSaveDirectory = " << root.filePath(QStringLiteral("saves")).toStdString()
        << "\nBackupDirectory = " << root.filePath(QStringLiteral("backups")).toStdString()
        << "\nBackupIntervalMinutes = 5\nBackupOnLaunch = true\n[SecondPlace]\nEnabled = true\nRemote = bench:\n"
           "Folder = Kestrane\n";
    ConfigManager config(scratch.path());
    bool loaded = false;
    load(&config, &loaded);
    waitFor([&] { return loaded; });
    BackupManager backups(&config);

    for (const QString &kind : { QStringLiteral("webdav"), QStringLiteral("sftp") }) {
        const QString served = root.filePath(QStringLiteral("served-") + kind);
        QDir().mkpath(served);
        Server server;
        if (!server.start(kind, served, root.filePath(QStringLiteral("rclone-") + kind + QStringLiteral(".conf")))) {
            std::printf(
                "%s: the server did not start (%s)\n", qPrintable(kind), qPrintable(server.process.errorString()));
            continue;
        }
        const double plain = plainCopy(server, copy, QStringLiteral("bench:plain"));

        SecondPlaceOptions options;
        options.runner = std::make_shared<ProcessRcloneRunner>(scratch.path(), QString(), server.env);
        options.ledgerPath = root.filePath(QStringLiteral("uploads-") + kind + QStringLiteral(".json"));
        SecondPlaceManager places(&config, &backups, options);
        places.start();
        QElapsedTimer timer;
        timer.start();
        places.copyCounted(copy);
        waitFor([&] { return places.waitingCount() == 0 && !places.isUploading(); });
        const double ours = seconds(timer);
        std::printf("%-6s rclone copy %.2f s, Kestrane's upload (sent, renamed, checked, list) %.2f s: %.2f x%s\n",
            qPrintable(kind), plain, ours, ours / plain,
            places.problem().isEmpty() ? "" : qPrintable(QStringLiteral(" (failed: ") + places.problem() + ')'));

        // A manual backup alone, then with the same upload under way (sent again to another folder).
        const auto manual = [&] {
            bool done = false;
            QElapsedTimer t;
            t.start();
            backUp(&backups, &done);
            waitFor([&] { return done; });
            return seconds(t);
        };
        manual(); // the first copy into a folder also probes the drive (links, room)
        const double alone = manual();
        sendTo(&config, QStringLiteral("Again"));
        waitFor([&] { return config.secondPlace().folder == QLatin1String("Again"); });
        places.copyCounted(copy);
        waitFor([&] { return places.isUploading(); });
        const double during = manual();
        std::printf("%-6s manual backup of %d files alone %.2f s, during an upload %.2f s: %.2f x\n", qPrintable(kind),
            files / 10, alone, during, during / alone);
        waitFor([&] { return places.waitingCount() == 0 && !places.isUploading(); });
        sendTo(&config, QStringLiteral("Kestrane"));
        waitFor([&] { return config.secondPlace().folder == QLatin1String("Kestrane"); });
    }
    return 0;
}
