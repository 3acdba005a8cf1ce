// The second place against plain rclone: an upload of a save-like tree (its list read beside
// the transfer, sent under a work name, renamed, checked there, its list beside it) against
// `rclone copy` of the same tree to the same kind of server, with the time of each rclone
// step; then the refresh a mirror tick makes while an upload runs against one without. Each
// row twice, side by side: rclone's transfers at Kestrane's own priority ("normal") and at the
// low priority Kestrane gives them ("low"), rounds interleaved.
//
// Usage: second_place_bench [--full] [--files N] [--mb N] [--servers webdav,sftp] [--rounds N]
//                           [--ticks N] [--server-low] [--server-root folder] [scratch folder]
//   default: 2,000 files / 100 MB; --full: 20,000 files / 1 GB (long over WebDAV)
// Servers are rclone's own (WebDAV: no hashes, so the copy is read back; SFTP: md5/sha1,
// which rclone compares as it sends), on 127.0.0.1, started and stopped here. They share this
// machine's disk and CPU, as a real place does not; --server-low starts them at the transfers'
// low priority (Linux) and --server-root serves from a folder of its own (a tmpfs such as
// /dev/shm: the server's writes then leave this disk alone), the nearest stand-ins here for a
// server on another machine.

#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "base/mirror.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/second_place_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>

namespace {

using namespace kestrane;

struct Server {
    QProcess process;
    quint16 port = 0;
    QString protocol;
    QProcessEnvironment env;

    bool start(const QString &kind, const QString &root, const QString &config, bool low)
    {
        protocol = kind;
#ifdef Q_OS_LINUX
        if (low)
            process.setChildProcessModifier([] {
                setpriority(PRIO_PROCESS, 0, 10);
                syscall(SYS_ioprio_set, 1, 0, 3 << 13); // the idle class
            });
#else
        (void)low;
#endif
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

QCoro::Task<> sendTo(ConfigManager *config, QString folder)
{
    co_await config->saveSecondPlace({ true, QStringLiteral("bench:"), folder });
}

double seconds(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

// The rclone the uploads run, timing each command by its name.
class TimingRunner : public RcloneRunner {
public:
    explicit TimingRunner(std::shared_ptr<RcloneRunner> inner)
        : m_inner(std::move(inner))
    {
    }
    // By mode: 0 normal, 1 low.
    std::map<std::string, double> seconds[2];
    std::map<std::string, int> runs[2];
    int mode = 1;
    QCoro::Task<RcloneRun> run(QStringList arguments) override
    {
        const int at = mode;
        std::string name = arguments.front().toStdString();
        if (arguments.contains(QStringLiteral("--download")))
            name += " --download";
        QElapsedTimer timer;
        timer.start();
        RcloneRun result = co_await m_inner->run(arguments);
        seconds[at][name] += double(timer.nsecsElapsed()) / 1e9;
        ++runs[at][name];
        co_return result;
    }
    void stop() override { m_inner->stop(); }

private:
    std::shared_ptr<RcloneRunner> m_inner;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Changes 1 % of the files of the save tree, as a tick of a running game finds them.
void changeSaves(const QString &saves, int round)
{
    int seen = 0;
    QDirIterator it(saves, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        if (seen++ % 100 == round % 100) {
            std::ofstream out(file.toStdString(), std::ios::binary | std::ios::app);
            out << round;
        }
    }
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
    int files = full ? 20000 : 2000;
    qint64 bytes = full ? (1LL << 30) : (100LL << 20);
    int tickRounds = 9;
    int rounds = 3;
    bool serverLow = false;
    QString serverParent;
    QStringList servers { QStringLiteral("webdav"), QStringLiteral("sftp") };
    QString scratchParent = QDir::tempPath();
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        const bool valued = i + 1 < args.size();
        if (arg == QLatin1String("--files") && valued)
            files = std::max(1, args[++i].toInt());
        else if (arg == QLatin1String("--mb") && valued)
            bytes = std::max<qint64>(1, args[++i].toLongLong()) << 20;
        else if (arg == QLatin1String("--servers") && valued)
            servers = args[++i].split(QLatin1Char(','), Qt::SkipEmptyParts);
        else if (arg == QLatin1String("--rounds") && valued)
            rounds = std::max(1, args[++i].toInt());
        else if (arg == QLatin1String("--ticks") && valued)
            tickRounds = std::max(1, args[++i].toInt());
        else if (arg == QLatin1String("--server-low"))
            serverLow = true;
        else if (arg == QLatin1String("--server-root") && valued)
            serverParent = args[++i];
        else if (!arg.startsWith(QLatin1String("--")))
            scratchParent = arg;
    }

    QTemporaryDir scratch(scratchParent + QStringLiteral("/kestrane-bench-XXXXXX"));
    QDir root(scratch.path());
    root.mkpath(QStringLiteral("saves"));
    root.mkpath(QStringLiteral("backups/manual-save"));
    root.mkpath(QStringLiteral("game"));
    std::ofstream(root.filePath(QStringLiteral("game/game.exe")).toStdString()) << "game";
    const QString copy = root.filePath(QStringLiteral("backups/manual-save/20260101_100000_savefile"));
    std::printf("tree: %d files, %lld MB; a tick's refresh: %d files, %lld MB, 1 %% changed\n", files, bytes >> 20,
        std::max(1, files / 10), (bytes / 10) >> 20);
    makeTree(copy, files, bytes);
    const QString saves = root.filePath(QStringLiteral("saves"));
    makeTree(saves, std::max(1, files / 10), bytes / 10);
    const auto copyPath = fileops::fromUtf8(copy.toStdString());
    manifest::write(manifest::manifestPathOf(copyPath), manifest::record(copyPath));

    std::ofstream(root.filePath(QLatin1String(ConfigManager::fileName)).toStdString())
        << "[Paths]\nGameExecutablePath = " << root.filePath(QStringLiteral("game/game.exe")).toStdString()
        << "\nSaveDirectory = " << saves.toStdString()
        << "\nBackupDirectory = " << root.filePath(QStringLiteral("backups")).toStdString()
        << "\nBackupIntervalMinutes = 5\nBackupOnLaunch = true\n[SecondPlace]\nEnabled = true\nRemote = bench:\n"
           "Folder = Kestrane\n";
    ConfigManager config(scratch.path());
    bool loaded = false;
    load(&config, &loaded);
    waitFor([&] { return loaded; });
    BackupManager backups(&config);

    // The refresh a mirror tick makes: the save tree into a mirror of its own, unchanged
    // files linked.
    const std::string tickMirror = root.filePath(QStringLiteral("tick-mirror")).toStdString();
    backup::syncCurrentSave(saves.toStdString(), tickMirror);
    int tickRound = 0;
    const auto tick = [&] {
        changeSaves(saves, ++tickRound);
        backup::CopyOptions options;
        options.linkUnchanged = true;
        QElapsedTimer timer;
        timer.start();
        backup::syncCurrentSave(saves.toStdString(), tickMirror, options);
        return seconds(timer);
    };

    const char *modes[] = { "normal", "low" };
    int uploads = 0;
    for (const QString &kind : servers) {
        // Each copy there is removed before the next is sent: a server root elsewhere (a
        // tmpfs) then holds one at a time.
        QTemporaryDir servedElsewhere(serverParent + QStringLiteral("/kestrane-served-XXXXXX"));
        const QString served
            = serverParent.isEmpty() ? root.filePath(QStringLiteral("served-") + kind) : servedElsewhere.path();
        QDir().mkpath(served);
        const auto clearServed = [&] {
            for (const QFileInfo &entry : QDir(served).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
                QDir(entry.filePath()).removeRecursively();
        };
        Server server;
        if (!server.start(
                kind, served, root.filePath(QStringLiteral("rclone-") + kind + QStringLiteral(".conf")), serverLow)) {
            std::printf(
                "%s: the server did not start (%s)\n", qPrintable(kind), qPrintable(server.process.errorString()));
            continue;
        }
        auto process = std::make_shared<ProcessRcloneRunner>(scratch.path(), QString(), server.env);
        auto timing = std::make_shared<TimingRunner>(process);
        const auto setMode = [&](int mode) {
            timing->mode = mode;
            process->setLowPriorityTransfers(mode == 1);
        };
        SecondPlaceOptions options;
        options.runner = timing;
        options.ledgerPath = root.filePath(QStringLiteral("uploads-") + kind + QStringLiteral(".json"));
        SecondPlaceManager places(&config, &backups, options);
        places.start();
        const auto sendCopy = [&](const QString &folder) {
            clearServed();
            sendTo(&config, folder);
            waitFor([&] { return config.secondPlace().folder == folder; });
            places.copyCounted(copy);
        };
        // Rounds interleaved, each to folders of its own, the two modes in turn first; the
        // steps are their means.
        std::vector<double> plains, ourses[2], readBacks[2];
        QString failure;
        for (int round = 0; round < rounds; ++round) {
            clearServed();
            plains.push_back(plainCopy(server, copy, QStringLiteral("bench:plain%1").arg(round)));
            for (int turn = 0; turn < 2; ++turn) {
                const int mode = (round + turn) % 2;
                setMode(mode);
                const double readBackBefore = timing->seconds[mode]["check --download"];
                QElapsedTimer timer;
                timer.start();
                sendCopy(QStringLiteral("Kestrane%1-%2").arg(round).arg(QLatin1String(modes[mode])));
                waitFor([&] { return places.waitingCount() == 0 && !places.isUploading(); });
                ourses[mode].push_back(seconds(timer));
                readBacks[mode].push_back(timing->seconds[mode]["check --download"] - readBackBefore);
                if (!places.problem().isEmpty())
                    failure = QStringLiteral(" (failed: ") + places.problem() + QLatin1Char(')');
            }
        }
        const double plain = median(plains);
        std::printf("\n%s, median of %d round%s%s%s\n  %-44s%19s%19s\n  %-44s %8.2f s\n", qPrintable(kind), rounds,
            rounds == 1 ? "" : "s",
            QStringLiteral("%1%2")
                .arg(serverLow ? QStringLiteral(", the server at low priority") : QString(),
                    serverParent.isEmpty() ? QString() : QStringLiteral(", serving from ") + serverParent)
                .toUtf8()
                .constData(),
            qPrintable(failure), "", "normal", "low", "rclone copy", plain);
        std::printf("  %-44s", "Kestrane's upload");
        for (int mode = 0; mode < 2; ++mode)
            std::printf(" %8.2f s %5.2f x", median(ourses[mode]), median(ourses[mode]) / plain);
        std::printf("\n");
        std::map<std::string, int> names;
        for (int mode = 0; mode < 2; ++mode)
            for (const auto &[name, count] : timing->runs[mode])
                names[name] += count;
        double steps[2] = { 0, 0 };
        for (const auto &[name, count] : names) {
            std::printf("    rclone %-37s", name.c_str());
            for (int mode = 0; mode < 2; ++mode) {
                const double spent = timing->seconds[mode][name] / rounds;
                std::printf(" %8.2f s        ", spent);
                steps[mode] += spent;
            }
            std::printf(
                "(%d run%s a round)\n", timing->runs[1][name] / rounds, timing->runs[1][name] / rounds == 1 ? "" : "s");
        }
        std::printf("    %-44s", "the rest");
        for (int mode = 0; mode < 2; ++mode)
            std::printf(" %8.2f s        ", std::max(0.0, median(ourses[mode]) - steps[mode]));
        std::printf("(this PC's copy read against its list, beside the transfer)\n");
        if (median(readBacks[1]) > 0) {
            std::printf("  %-44s", "without the read-back (no hashes there)");
            for (int mode = 0; mode < 2; ++mode) {
                std::vector<double> without;
                for (std::size_t i = 0; i < ourses[mode].size(); ++i)
                    without.push_back(ourses[mode][i] - readBacks[mode][i]);
                std::printf(" %8.2f s %5.2f x", median(without), median(without) / plain);
            }
            std::printf("\n");
        }

        // A tick's refresh alone, then while an upload runs (sent again, to other folders),
        // an upload of each mode in turn.
        std::vector<double> alone, during[2];
        tick(); // the first refresh links what it had copied
        for (int i = 0; i < tickRounds; ++i)
            alone.push_back(tick());
        int mode = 1;
        while (int(during[0].size()) < tickRounds || int(during[1].size()) < tickRounds) {
            if (!places.isUploading()) {
                mode = during[0].size() < during[1].size() ? 0 : during[1].size() < during[0].size() ? 1 : 1 - mode;
                setMode(mode);
                sendCopy(QStringLiteral("Again%1").arg(++uploads));
                waitFor([&] { return places.isUploading(); });
                // Into the transfer itself, past the first listings.
                QElapsedTimer settle;
                settle.start();
                waitFor([&] { return settle.elapsed() > 300 || !places.isUploading(); });
            }
            const double spent = tick();
            QCoreApplication::processEvents();
            if (places.isUploading() && int(during[mode].size()) < tickRounds)
                during[mode].push_back(spent);
        }
        waitFor([&] { return !places.isUploading(); });
        // The same during a plain rclone copy: what the transfer itself (and the server on this
        // machine) takes from a tick, whoever runs it.
        std::vector<double> duringPlain;
        int plainCopies = 0;
        while (int(duringPlain.size()) < tickRounds) {
            clearServed();
            QProcess plainRun;
            plainRun.setProcessEnvironment(server.env);
            plainRun.start(QStringLiteral("rclone"),
                { QStringLiteral("copy"), QStringLiteral("--"), copy,
                    QStringLiteral("bench:tickplain%1").arg(++plainCopies) });
            plainRun.waitForStarted();
            plainRun.waitForFinished(300);
            while (plainRun.state() == QProcess::Running && int(duringPlain.size()) < tickRounds) {
                const double spent = tick();
                if (plainRun.state() == QProcess::Running)
                    duringPlain.push_back(spent);
                plainRun.waitForFinished(1);
            }
            plainRun.kill();
            plainRun.waitForFinished();
        }
        // Alone again, after: the machine is shared, and its load drifts.
        for (int i = 0; i < tickRounds; ++i)
            alone.push_back(tick());
        const double base = median(alone);
        std::printf("  %-44s %8.3f s\n", "a tick's refresh alone (median)", base);
        std::printf("  %-44s", "a tick's refresh during an upload (median)");
        for (int m = 0; m < 2; ++m)
            std::printf(" %8.3f s %5.2f x", median(during[m]), median(during[m]) / base);
        std::printf("\n  %-44s %8.3f s %5.2f x   (at normal priority)\n", "... during a plain rclone copy (median)",
            median(duringPlain), median(duringPlain) / base);
        places.stopAllWork();
        sendTo(&config, QStringLiteral("Kestrane"));
        waitFor([&] { return config.secondPlace().folder == QLatin1String("Kestrane"); });
    }
    return 0;
}
