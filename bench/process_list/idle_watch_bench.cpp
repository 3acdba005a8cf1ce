// The whole idle watch as the program runs it (timer, configuration check, query on a
// worker thread, name test), measured as CPU time per tick and per hour at one tick every
// 5 seconds. The period is shortened here only to collect many ticks in a few seconds.
#include "base/game_platform.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "cpu_time.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

namespace {

// CPU used by this process while the event loop runs for `ms` milliseconds.
double cpuWhileRunning(int ms)
{
    const double before = kestrane::bench::processCpuSeconds();
    QTimer::singleShot(ms, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    return kestrane::bench::processCpuSeconds() - before;
}

// The native list, counting the queries actually made.
class CountingPlatform final : public kestrane::GamePlatform {
public:
    void startDetached(const std::string &path) override { m_native->startDetached(path); }
    std::string processList() override
    {
        ++queries;
        return m_native->processList();
    }
    std::atomic<int> queries { 0 };

private:
    std::shared_ptr<kestrane::GamePlatform> m_native = kestrane::nativeGamePlatform();
};

} // namespace

int main(int argc, char **argv)
{
    using namespace std::chrono_literals;
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    QDir().mkpath(dir.filePath("saves"));
    QDir().mkpath(dir.filePath("backups"));
    QFile game(dir.filePath("forzahorizon6.exe"));
    game.open(QIODevice::WriteOnly);
    game.close();
    QFile ini(dir.filePath(kestrane::ConfigManager::fileName));
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("[Paths]\nGameExecutablePath = %1\nSaveDirectory = %2\nBackupDirectory = %3\n"
                             "BackupIntervalMinutes = 5\nBackupOnLaunch = true\n")
                  .arg(game.fileName(), dir.filePath("saves"), dir.filePath("backups"))
                  .toUtf8());
    ini.close();

    kestrane::ConfigManager config(dir.path());
    QCoro::waitFor(config.init());
    if (!config.isConfigured()) {
        std::fprintf(stderr, "the scratch configuration is incomplete\n");
        return 1;
    }
    kestrane::BackupManager backups(&config);

    const int runMs = 10000;
    const double baseline = cpuWhileRunning(runMs);
    // Long enough for every query to finish before the next tick, so that none is skipped.
    constexpr auto period = 25ms;
    auto platform = std::make_shared<CountingPlatform>();
    kestrane::GameProcessManager manager(&config, &backups, platform, kestrane::systemClock(), period);
    manager.watchForGame();
    const double watching = cpuWhileRunning(runMs);
    if (manager.isGameRunning())
        std::fprintf(stderr, "note: a process named forzahorizon6.exe runs here; the run was joined\n");

    const double ticks = platform->queries;
    const double perTick = (watching - baseline) / ticks;
    const double perHour = perTick * 720; // one tick every 5 s
    std::printf("idle watch, whole path: %.0f queries, %.1f us CPU per tick, %.2f s CPU per hour "
                "(%.4f%% of one core; the limit is 0.1%%)\n",
        ticks, perTick * 1e6, perHour, 100.0 * perHour / 3600);
    return 0;
}
