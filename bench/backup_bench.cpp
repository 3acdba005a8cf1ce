// Copy speed of Kestrane's backups against cp -r and rsync -a on a save-like tree, and the
// longest stall of the GUI thread's event loop while a backup runs.
//
// Usage: backup_bench [folder for the scratch trees] [settle]   (default: the system's temp
// folder; "settle" prints only the cost of reading the saves again after a copy)

#include "base/backup_catalog.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/restore.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/progress_relay.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoroTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int smallFiles = 3000;
constexpr int bigFiles = 3;
constexpr std::size_t bigFileSize = 40u << 20;

void writeBytes(const fs::path &path, std::size_t size, std::mt19937 &random)
{
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Nested folders of small files, like a game's profile, plus a few large blobs.
std::uintmax_t buildSaveTree(const fs::path &root)
{
    std::mt19937 random(42);
    std::uintmax_t total = 0;
    for (int i = 0; i < smallFiles; ++i) {
        const fs::path folder = root / ("profile" + std::to_string(i % 4)) / ("slot" + std::to_string(i % 25))
            / ("part" + std::to_string(i % 3));
        fs::create_directories(folder);
        const std::size_t size = 512 + random() % 16384;
        writeBytes(folder / ("entry" + std::to_string(i) + ".dat"), size, random);
        total += size;
    }
    std::string block(1 << 20, '\0');
    for (char &c : block)
        c = static_cast<char>(random());
    for (int i = 0; i < bigFiles; ++i) {
        std::ofstream out(root / ("world" + std::to_string(i) + ".bin"), std::ios::binary);
        for (std::size_t written = 0; written < bigFileSize; written += block.size())
            out << block;
        total += bigFileSize;
    }
    return total;
}

// The median of `runs` timings of `copy`, each into a fresh target removed afterwards.
double medianSeconds(int runs, const fs::path &target, const std::function<void()> &copy)
{
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(target);
        const auto begin = Clock::now();
        copy();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        fs::remove_all(target);
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

void run(const std::string &command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string quoted(const fs::path &path)
{
    return "'" + path.string() + "'";
}

// Runs `backup` with the event loop turning, and returns the longest gap between two turns.
double longestStallMs(const std::function<QCoro::Task<>()> &backup)
{
    QElapsedTimer sinceLastTurn;
    qint64 longest = 0;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceLastTurn.nsecsElapsed());
        sinceLastTurn.restart();
    });
    bool done = false;
    auto wrapper = [&]() -> QCoro::Task<> {
        co_await backup();
        done = true;
    };
    sinceLastTurn.start();
    probe.start();
    auto task = wrapper();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return longest / 1e6;
}

// Rewrites `count` of the small files with new bytes of the same size (a save's usual change).
std::uintmax_t changeFiles(const fs::path &save, int count)
{
    std::mt19937 random(std::random_device {}());
    std::uintmax_t changed = 0;
    int seen = 0;
    for (const auto &entry : fs::recursive_directory_iterator(save)) {
        if (!entry.is_regular_file() || entry.file_size() > (1u << 20))
            continue;
        if (seen++ % (smallFiles / std::max(count, 1)) != 0)
            continue;
        const std::uintmax_t size = entry.file_size();
        writeBytes(entry.path(), size, random);
        changed += size;
        if (--count == 0)
            break;
    }
    return changed;
}

void refreshFigures(const fs::path &save, const fs::path &backups, int runs)
{
    using namespace kestrane::backup;
    const fs::path mirror = backups / "current-save";
    const fs::path rsyncTarget = backups / "rsync-mirror";
    run("rsync -a --delete " + quoted(save) + "/ " + quoted(rsyncTarget));
    syncCurrentSave(save.string(), mirror.string());
    std::printf("\nMirror refresh, median of %d runs (Kestrane flushes, rsync does not):\n", runs);
    std::printf("  %-22s %10s %14s %10s %12s %9s\n", "change", "linked", "written", "rsync", "full copy", "vs rsync");
    struct Case {
        const char *name;
        int files; // small files changed before each refresh; -1: every file
    };
    for (const Case c : { Case { "nothing changed", 0 }, Case { "1 % of files changed", smallFiles / 100 },
             Case { "everything changed", -1 } }) {
        std::vector<double> linked, rsyncs, full;
        std::uint64_t written = 0, changedBytes = 0;
        for (int i = 0; i < runs; ++i) {
            if (c.files < 0) {
                // New times on every file: nothing can be linked.
                for (const auto &entry : fs::recursive_directory_iterator(save))
                    if (entry.is_regular_file())
                        fs::last_write_time(entry.path(), fs::last_write_time(entry.path()) + std::chrono::seconds(2));
            } else {
                changedBytes = changeFiles(save, c.files);
            }
            const auto begin = Clock::now();
            CopyOptions options;
            options.linkUnchanged = true;
            const CopyReport report = syncCurrentSave(save.string(), mirror.string(), options);
            linked.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
            written = report.bytes;
            const auto rsyncBegin = Clock::now();
            run("rsync -a --delete " + quoted(save) + "/ " + quoted(rsyncTarget));
            rsyncs.push_back(std::chrono::duration<double>(Clock::now() - rsyncBegin).count());
            const auto fullBegin = Clock::now();
            syncCurrentSave(save.string(), mirror.string());
            full.push_back(std::chrono::duration<double>(Clock::now() - fullBegin).count());
        }
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        std::printf("  %-22s %8.3f s %11.1f MB %8.3f s %10.3f s %8.2f x   (changed %.1f MB)\n", c.name, median(linked),
            written / 1048576.0, median(rsyncs), median(full), median(linked) / median(rsyncs),
            (c.files < 0 ? written : changedBytes) / 1048576.0);
    }
    fs::remove_all(rsyncTarget);

    // What keeping the replaced mirror as a history snapshot adds to a refresh of 1 %.
    std::vector<double> plain, withHistory;
    std::uint64_t historyWritten = 0;
    for (int i = 0; i < runs; ++i) {
        CopyOptions options;
        options.linkUnchanged = true;
        changeFiles(save, smallFiles / 100);
        auto begin = Clock::now();
        syncCurrentSave(save.string(), mirror.string(), options);
        plain.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        changeFiles(save, smallFiles / 100);
        options.historyName = "2025010" + std::to_string(1 + i) + "_000000_savefile";
        begin = Clock::now();
        historyWritten = syncCurrentSave(save.string(), mirror.string(), options).bytes;
        withHistory.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    }
    std::sort(plain.begin(), plain.end());
    std::sort(withHistory.begin(), withHistory.end());
    std::printf("  1 %% changed, keeping a history snapshot: %.3f s against %.3f s without (%.2f x), %.1f MB "
                "written\n",
        withHistory[withHistory.size() / 2], plain[plain.size() / 2],
        withHistory[withHistory.size() / 2] / plain[plain.size() / 2], historyWritten / 1048576.0);
    fs::remove_all(backups / "mirror-history");
}

void restoreFigures(const fs::path &save, const fs::path &root, int runs)
{
    const fs::path saves = root / "restore-saves";
    const fs::path backupRoot = root / "restore-backups";
    const fs::path backup = backupRoot / "manual-save" / "20250101_000000_savefile";
    fs::create_directories(backup.parent_path());
    run("cp -r " + quoted(save) + " " + quoted(backup));
    std::vector<double> restores, copies;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(saves);
        run("cp -r " + quoted(save) + " " + quoted(saves));
        const auto begin = Clock::now();
        kestrane::restoreBackup(
            { backup.string(), saves.string(), backupRoot.string(), "20250102_00000" + std::to_string(i) });
        restores.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        const fs::path target = root / "cp-target";
        fs::remove_all(target);
        const auto cpBegin = Clock::now();
        run("cp -r " + quoted(backup) + " " + quoted(target));
        copies.push_back(std::chrono::duration<double>(Clock::now() - cpBegin).count());
        fs::remove_all(target);
    }
    std::sort(restores.begin(), restores.end());
    std::sort(copies.begin(), copies.end());
    const double restore = restores[restores.size() / 2], cp = copies[copies.size() / 2];
    std::printf("\nRestore, same volume, median of %d runs: %.3f s; cp -r of the backup %.3f s (%.2f x)\n", runs,
        restore, cp, restore / cp);
    fs::remove_all(saves);
    fs::remove_all(backupRoot);
}

void listingFigures(const fs::path &backups)
{
    constexpr int filesPerBackup = 50;
    std::printf("\nBackups listing (names, then every size), %d files per backup:\n", filesPerBackup);
    std::printf("  %8s %16s %18s\n", "backups", "first (walks)", "again (records)");
    int made = 0;
    for (int count : { 30, 300, 1000 }) {
        for (; made < count; ++made) {
            char name[64];
            std::snprintf(name, sizeof name, "2025%02d%02d_%02d%02d%02d_savefile", 1 + made / 600 % 12,
                1 + made / 24 % 25, made % 24, made % 60, made / 60 % 60);
            const fs::path folder = backups / "manual-save" / name;
            fs::create_directories(folder);
            for (int f = 0; f < filesPerBackup; ++f)
                std::ofstream(folder / ("f" + std::to_string(f) + ".dat")) << "save data " << f;
        }
        auto listAll = [&] {
            const auto begin = Clock::now();
            for (const kestrane::BackupEntry &entry : kestrane::listBackupNames(backups.string()))
                kestrane::measureBackup(entry.path);
            return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        };
        const double first = listAll();
        const double again = listAll();
        std::printf("  %8d %13.1f ms %15.1f ms\n", count, first, again);
    }
}

} // namespace

// What reading the saves again after the walk costs when nothing changed (the check that a
// copy is one moment of the saves): copies and linked refreshes with and without it.
void settleFigures(const fs::path &save, const fs::path &backups, int runs)
{
    using kestrane::backup::CopyOptions;
    auto copyWith = [&](int passes) {
        CopyOptions options;
        options.settlePasses = passes;
        return medianSeconds(runs, backups / "20250101_000000_savefile", [&] {
            kestrane::backup::takeTimestampedCopy(save.string(), backups.string(), "20250101_000000", options);
        });
    };
    const fs::path mirror = backups / "current-save";
    kestrane::backup::syncCurrentSave(save.string(), mirror.string());
    auto refreshWith = [&](int passes) {
        CopyOptions options;
        options.settlePasses = passes;
        options.linkUnchanged = true;
        std::vector<double> seconds;
        for (int i = 0; i < runs; ++i) {
            const auto begin = Clock::now();
            kestrane::backup::syncCurrentSave(save.string(), mirror.string(), options);
            seconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
        }
        std::sort(seconds.begin(), seconds.end());
        return seconds[seconds.size() / 2];
    };
    // Alternating, so that neither side gets the warmer cache.
    const double copyBefore = copyWith(0), copyAfter = copyWith(3);
    const double copyBefore2 = copyWith(0), copyAfter2 = copyWith(3);
    const double refreshBefore = refreshWith(0), refreshAfter = refreshWith(3);
    const double plainCopy = std::min(copyBefore, copyBefore2), settledCopy = std::min(copyAfter, copyAfter2);
    std::printf("\nOne moment of the saves (read again after the walk), unchanging tree, median of %d runs:\n", runs);
    std::printf("  timestamped copy, walk only              %7.3f s\n", plainCopy);
    std::printf("  timestamped copy, walk + check (shipped) %7.3f s   %+.1f %%\n", settledCopy,
        100.0 * (settledCopy - plainCopy) / plainCopy);
    std::printf("  linked refresh, walk only                %7.3f s\n", refreshBefore);
    std::printf("  linked refresh, walk + check (shipped)   %7.3f s   %+.1f %%\n", refreshAfter,
        100.0 * (refreshAfter - refreshBefore) / refreshBefore);
    fs::remove_all(mirror);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kestrane::setLogSink([](const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    QTemporaryDir scratch(argc > 1 ? QString::fromLocal8Bit(argv[1]) + "/kestrane-bench-XXXXXX"
                                   : QDir::tempPath() + "/kestrane-bench-XXXXXX");
    const fs::path root = scratch.path().toStdString();
    const fs::path save = root / "save";
    const fs::path backups = root / "backups";
    const std::uintmax_t bytes = buildSaveTree(save);
    std::printf("Save-like tree: %d small files in %d folders, %d files of %zu MB, %.1f MB in all\n", smallFiles,
        4 * 25 * 3, bigFiles, bigFileSize >> 20, bytes / 1048576.0);

    constexpr int runs = 5;
    const fs::path target = backups / "target";
    fs::create_directories(backups);
    if (argc > 2 && std::string(argv[2]) == "settle") {
        settleFigures(save, backups, runs);
        return 0;
    }
    // One untimed pass so that every contender reads the source from the page cache.
    run("cp -r " + quoted(save) + " " + quoted(target));
    fs::remove_all(target);

    const double kestraneCopy = medianSeconds(runs, backups / "20250101_000000_savefile",
        [&] { kestrane::backup::takeTimestampedCopy(save.string(), backups.string(), "20250101_000000"); });
    const double kestraneMirror = medianSeconds(runs, backups / "current-save",
        [&] { kestrane::backup::syncCurrentSave(save.string(), (backups / "current-save").string()); });
    const double cp = medianSeconds(runs, target, [&] { run("cp -r " + quoted(save) + " " + quoted(target)); });
    const double rsync = medianSeconds(runs, target, [&] { run("rsync -a " + quoted(save) + "/ " + quoted(target)); });

    std::printf("\nCopy time, median of %d runs (page cache warm; Kestrane flushes as shipped):\n", runs);
    std::printf("  Kestrane timestamped copy  %7.3f s   %.2f x cp -r   %.2f x rsync -a\n", kestraneCopy,
        kestraneCopy / cp, kestraneCopy / rsync);
    std::printf("  Kestrane mirror refresh    %7.3f s   %.2f x cp -r   %.2f x rsync -a  (fresh mirror)\n",
        kestraneMirror, kestraneMirror / cp, kestraneMirror / rsync);
    std::printf("  cp -r                      %7.3f s\n", cp);
    std::printf("  rsync -a                   %7.3f s\n", rsync);

    // What making a copy durable costs, and what the space check before it costs.
    using kestrane::backup::FlushMode;
    auto copyWith = [&](FlushMode flush) {
        kestrane::backup::CopyOptions options;
        options.flush = flush;
        options.checkSpace = false;
        return medianSeconds(runs, backups / "20250101_000000_savefile", [&] {
            kestrane::backup::takeTimestampedCopy(save.string(), backups.string(), "20250101_000000", options);
        });
    };
    const double unflushed = copyWith(FlushMode::None);
    const double perFile = copyWith(FlushMode::PerFile);
    const double platform = copyWith(FlushMode::Platform);
    const double spaceCheck = medianSeconds(runs, backups / "unused", [&] {
        kestrane::backup::checkSpace(save.string(), backups.string(), kestrane::backup::measureTree(save.string()));
    });
    std::printf("\nDurability and space check, median of %d runs:\n", runs);
    std::printf("  copy, not flushed                       %7.3f s\n", unflushed);
    std::printf("  copy, each file flushed (fsync)         %7.3f s   +%.0f %%\n", perFile,
        100.0 * (perFile - unflushed) / unflushed);
    std::printf("  copy, as shipped (%s)      %7.3f s   +%.0f %%\n",
        kestrane::fileops::canFlushVolume() ? "one volume flush" : "each file flushed", platform,
        100.0 * (platform - unflushed) / unflushed);
    std::printf("  space check (measure the tree, ask the drive) %7.3f s   %.0f %% of the copy\n", spaceCheck,
        100.0 * spaceCheck / unflushed);

    // The figures a manual backup hands to the window: measured totals, one sink call per
    // file, at most ten hand-overs a second.
    const double withProgress = medianSeconds(runs, backups / "20250101_000000_savefile", [&] {
        kestrane::backup::CopyOptions options;
        options.checkSpace = false;
        options.progress = kestrane::relayProgress(&app, [](const kestrane::backup::CopyProgress &) {});
        kestrane::backup::takeTimestampedCopy(save.string(), backups.string(), "20250101_000000", options);
    });
    QCoreApplication::processEvents(); // the hand-overs queued meanwhile
    std::printf("\nProgress reporting, median of %d runs (copy as shipped, no space check):\n", runs);
    std::printf("  copy without progress                   %7.3f s\n", platform);
    std::printf("  copy with progress (measured totals)    %7.3f s   %+.0f %%\n", withProgress,
        100.0 * (withProgress - platform) / platform);

    settleFigures(save, backups, runs);
    // Mirror refreshes that link what has not changed, against rsync and the full copy.
    refreshFigures(save, backups, runs);
    restoreFigures(save, root, runs);
    listingFigures(root / "listing");

    // The manager as the app runs it: configured through its INI file, copies on its queue.
    const QString appFolder = QString::fromStdString((root / "app").string());
    QDir().mkpath(appFolder);
    QFile game(appFolder + "/game.exe");
    game.open(QIODevice::WriteOnly);
    game.close();
    QFile ini(appFolder + "/kestrane_config.ini");
    ini.open(QIODevice::WriteOnly);
    ini.write(QStringLiteral("[Paths]\nGameExecutablePath = %1\nSaveDirectory = %2\nBackupDirectory = %3\n"
                             "BackupIntervalMinutes = 5\nBackupOnLaunch = true\n")
                  .arg(game.fileName(), QString::fromStdString(save.string()), QString::fromStdString(backups.string()))
                  .toUtf8());
    ini.close();
    kestrane::ConfigManager config(appFolder);
    bool loaded = false;
    auto load = [&]() -> QCoro::Task<> {
        co_await config.init();
        loaded = true;
    }();
    while (!loaded)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    kestrane::BackupManager manager(&config);

    const double startStall = longestStallMs([&] { return manager.startWatchingAndTakeFirstBackup(); });
    // A second refresh replaces a full mirror, so the removal of the old one is measured too.
    manager.stopWatching();
    const double restartStall = longestStallMs([&] { return manager.startWatchingAndTakeFirstBackup(); });
    manager.stopWatching();
    const double manualStall = longestStallMs([&]() -> QCoro::Task<> { co_await manager.takeManualBackup(); });
    // The same probe with no backup running: what the machine's scheduler alone costs.
    const double idleStall = longestStallMs([]() -> QCoro::Task<> {
        QTimer second;
        second.setSingleShot(true);
        second.start(1000);
        co_await second;
    });
    std::printf("\nLongest stall of the GUI thread's event loop (a 0 ms timer turning it):\n");
    std::printf("  idle for one second, no backup          %7.2f ms\n", idleStall);
    std::printf("  launch copy + first mirror refresh      %7.2f ms\n", startStall);
    std::printf("  same, replacing a full mirror           %7.2f ms\n", restartStall);
    std::printf("  manual backup                           %7.2f ms\n", manualStall);
    return 0;
}
