// Kestrane's backups against the classic tools (cp, rsync, du) on save-like trees, and the
// longest stall of the GUI thread's event loop while a backup runs.
//
// Usage: see `usage` below (backup_bench --help).

#include "base/backup_catalog.h"
#include "base/backup_delete.h"
#include "base/backup_layout.h"
#include "base/backup_manifest.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/debug_log.h"
#include "base/file_ops.h"
#include "base/folder_lock.h"
#include "base/restore.h"
#include "base/timestamp.h"
#include "base/verify_record.h"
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

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Printed to stdout by --help with exit code 0, and to stderr with exit code 2 when the arguments
// are not understood. The sizes it quotes (1 GB / 20 k files, 60 launches, 5 rounds) are also held
// by CopyCostSize and fullTable, so a change there needs a change here.
constexpr const char *usage
    = "Usage: backup_bench [--full] [folder for the scratch trees] [table | details | settle | copies]\n"
      "  table (the default): every row of the comparison table, each as a ratio against its\n"
      "    reference, on small trees (a few minutes); --full: 1 GB / 20 k files (long)\n"
      "  copies: what a copy costs, against its goals: bytes written and time of a launch copy after\n"
      "    1 % changed, disk use of many such launches, the full independent copy. By default the\n"
      "    save tree has 1 GB / 20 k files, 60 launches, 5 rounds; smaller: --files N --megabytes N\n"
      "    --launches N --rounds N\n"
      "  details: copies, checksums, refreshes, restore, listing and stalls one by one\n"
      "  settle: only the cost of reading the saves again after a copy\n"
      "Every file it makes is in a new folder kestrane-bench-XXXXXX inside the scratch folder\n"
      "(the system's temp folder by default), removed at the end.\n";

// Used by the details and settle modes, and the default `small` of changeFiles, which works out
// from it how far apart the files it rewrites lie. A tree built with another count must pass that
// count to changeFiles too.
constexpr int smallFiles = 3000;
constexpr int bigFiles = 3;
// A whole number of MiB, because buildSaveTree writes large files in blocks of 1 MiB. Three such
// files add 120 MiB to the tree.
constexpr std::size_t bigFileSize = 40u << 20;

// Builds the whole content in memory first, so it suits small files. An existing file is truncated
// and rewritten in place: it keeps its name and gets a new write time, which is what changeFiles
// relies on.
void writeBytes(const fs::path &path, std::size_t size, std::mt19937 &random)
{
    std::string bytes(size, '\0');
    // The cast keeps the low 8 bits of each 32-bit draw. Random bytes hardly compress, so a drive
    // that compresses still has about the full size to write.
    for (char &c : bytes)
        c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Nested folders of small files, like a game's profile, plus a few large blobs.
std::uintmax_t buildSaveTree(
    const fs::path &root, int small = smallFiles, int big = bigFiles, std::size_t bigSize = bigFileSize)
{
    // The seed is fixed, and the standard fixes the sequence of mt19937, so the same arguments
    // give the same sizes and bytes on each run and figures from different runs stay comparable.
    std::mt19937 random(42);
    std::uintmax_t total = 0;
    for (int i = 0; i < small; ++i) {
        // 4, 25 and 3 share no factor, so the three remainders together repeat only after 300
        // files: file 0 and file 300 share a folder, files 0 and 100 do not. 3000 files thus make
        // 300 innermost folders of 10 files.
        const fs::path folder = root / ("profile" + std::to_string(i % 4)) / ("slot" + std::to_string(i % 25))
            / ("part" + std::to_string(i % 3));
        fs::create_directories(folder);
        // Sizes run from 512 to 16895 bytes, 8703.5 on average; copyCostFigures plans its tree
        // with 8700 per file. They stay far below 1 MiB, the limit by which changeFiles tells
        // small files from large ones.
        const std::size_t size = 512 + random() % 16384;
        writeBytes(folder / ("entry" + std::to_string(i) + ".dat"), size, random);
        total += size;
    }
    // One random block is repeated through the large files, which spares drawing a number for each
    // of their bytes.
    std::string block(1 << 20, '\0');
    for (char &c : block)
        c = static_cast<char>(random());
    for (int i = 0; i < big; ++i) {
        std::ofstream out(root / ("world" + std::to_string(i) + ".bin"), std::ios::binary);
        // `written` moves on by whole blocks, so bigSize has to be a multiple of 1 MiB for the
        // file to match the size added to the total: 40 MiB takes 40 writes.
        for (std::size_t written = 0; written < bigSize; written += block.size())
            out << block;
        total += bigSize;
    }
    return total;
}

// Wall-clock seconds over the rounds of one contender. The ratios are taken from the medians,
// which a single slow round hardly moves; the minimum shows the least disturbed round.
struct Timing {
    double min = 0;
    double median = 0;
};

// Takes its list by value because it sorts it. The list must hold at least one time, so callers
// need at least one round.
Timing summarise(std::vector<double> seconds)
{
    std::sort(seconds.begin(), seconds.end());
    // With 5 rounds the median is the third smallest time. With an even count it is the upper of
    // the two middle ones: of 2 rounds, the slower.
    return { seconds.front(), seconds[seconds.size() / 2] };
}

// The steady clock does not jump when the system time is set. It measures elapsed time, not
// processor time, so waiting for the drive and for child processes counts, which a comparison with
// external tools needs.
double secondsOf(const std::function<void()> &work)
{
    const auto begin = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// One contender of a comparison: `prepare` runs untimed before each timed `work`.
struct Contender {
    std::string name;
    std::function<void()> work;
    // The empty default lets a contender that needs no reset be written as just a name and its
    // work, as the linked refreshes in settleFigures are.
    std::function<void()> prepare = [] {};
};

// Flushes what earlier steps left dirty on the drive, so that no contender's own flush pays for it.
void settleDisk()
{
    // Called outside the timed parts. After a `prepare` that deletes or copies whole trees, it
    // also gets those writes out of the way before the clock starts.
    std::system("sync");
}

// Runs every contender once per round, in an order that rotates from round to round, so that
// the machine's drift (page cache, other load) falls on all of them alike.
std::vector<Timing> interleaved(int rounds, const std::vector<Contender> &contenders)
{
    // Indexed by the contender's place in the list, not by the order of running, so the timings
    // returned line up with the contenders passed in.
    std::vector<std::vector<double>> seconds(contenders.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < contenders.size(); ++i) {
            // With three contenders, round 0 runs 0 1 2, round 1 runs 1 2 0 and round 2 runs 2 0
            // 1, so over three rounds each has been first, second and last once.
            const std::size_t which = (i + static_cast<std::size_t>(round)) % contenders.size();
            // The order matters: the preparation may leave dirty pages behind, the flush writes
            // them out, and only then does the timed work start.
            contenders[which].prepare();
            settleDisk();
            seconds[which].push_back(secondsOf(contenders[which].work));
        }
    std::vector<Timing> timings;
    for (const auto &list : seconds)
        timings.push_back(summarise(list));
    return timings;
}

// The two lists run in parallel, and `reference` is the index of the contender the others are
// divided by. A ratio above 1 means slower than the reference: medians of 0.6 s against 0.4 s
// print 1.50 x.
void printTimings(const std::vector<Contender> &contenders, const std::vector<Timing> &timings, std::size_t reference)
{
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        std::printf(
            "  %-44s min %7.3f s  median %7.3f s", contenders[i].name.c_str(), timings[i].min, timings[i].median);
        if (i != reference)
            std::printf("   %.2f x %s (medians)", timings[i].median / timings[reference].median,
                contenders[reference].name.c_str());
        std::printf("\n");
    }
}

// Ends the whole bench on any exit status but 0, since the time of a step that failed would
// compare nothing. In a chain joined with &&, the first step that fails decides the status.
void run(const std::string &command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// Inside single quotes the shell takes spaces, $ and * literally, so a scratch folder with such
// characters in its path still reaches the tool as one argument.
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
    // A timer with interval 0 fires each time the event loop has worked off its pending events.
    // The gap between two timeouts is therefore how long something else held the thread.
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        longest = std::max(longest, sinceLastTurn.nsecsElapsed());
        sinceLastTurn.restart();
    });
    bool done = false;
    // The coroutine uses `backup` and `done` through references, so this function must not return
    // before it has finished; the loop below sees to that, and `task` keeps its handle until then.
    auto wrapper = [&]() -> QCoro::Task<> {
        co_await backup();
        done = true;
    };
    // Started before the coroutine, which runs at once up to its first suspension. Work that the
    // backup does on this thread before it first yields thus counts as part of the first gap.
    sinceLastTurn.start();
    probe.start();
    auto task = wrapper();
    // The zero timer keeps events coming, so WaitForMoreEvents does not put the loop to sleep for
    // long and `done` is looked at again after each turn.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return longest / 1e6;
}

// Rewrites `count` of the small files with new bytes of the same size (a save's usual change).
std::uintmax_t changeFiles(const fs::path &save, int count, int small = smallFiles)
{
    // Seeded anew on each call, unlike the tree itself, so a file picked again in a later round
    // gets different bytes from the ones it already has.
    std::mt19937 random(std::random_device {}());
    std::uintmax_t changed = 0;
    int seen = 0;
    for (const auto &entry : fs::recursive_directory_iterator(save)) {
        // Passes over the folders and the large blobs; what remains are the small files of
        // buildSaveTree.
        if (!entry.is_regular_file() || entry.file_size() > (1u << 20))
            continue;
        if (seen++ % std::max(small / std::max(count, 1), 1) != 0)
            continue;
        // Read before the file is rewritten, because opening it for writing truncates it. With the
        // size kept, a tool that compares size and write time can tell the change by the time
        // alone.
        const std::uintmax_t size = entry.file_size();
        writeBytes(entry.path(), size, random);
        changed += size;
        if (--count == 0)
            break;
    }
    // The bytes rewritten, not the number of files. copyCostFigures takes this sum as the least
    // that a copy after the change has to write.
    return changed;
}

// Checksums: what hashing while copying adds to a copy, and how a verify compares with
// xxh128sum -c over the same files, warm and (as root) with the page cache dropped.
void checksumFigures(const fs::path &save, const fs::path &backups, int runs)
{
    using namespace kestrane;
    // Has to match the folder that takeTimestampedCopy makes for the stamp 20250101_000000, since
    // `fresh` deletes it by this name and the verify reads it. Changing one stamp means changing
    // the other.
    const fs::path stamped = backups / "20250101_000000_savefile";
    // Returns the work of one contender. `checksums` is captured by value because the parameter is
    // gone once this outer lambda returns; the paths are captured by reference and outlive the
    // closures.
    auto copy = [&](bool checksums) {
        return [&, checksums] {
            backup::CopyOptions options;
            // Flush and space check are switched off in both variants, so that the difference
            // between the two timings is the cost of the checksums and is not drowned by the
            // drive.
            options.flush = backup::FlushMode::None;
            options.checkSpace = false;
            options.recordChecksums = checksums;
            backup::takeTimestampedCopy(save.string(), backups.string(), "20250101_000000", options);
        };
    };
    // The list of checksums is deleted separately, since its path comes from manifestPathOf. If no
    // list was written, as in the run without checksums, fs::remove just returns false.
    auto fresh = [&] {
        fs::remove_all(stamped);
        fs::remove(manifest::manifestPathOf(stamped));
    };
    const std::vector<Contender> copies = {
        { "copy without checksums (before)", copy(false), fresh },
        { "copy, checksums while copying", copy(true), fresh },
    };
    std::printf("\nChecksums while copying, %d interleaved rounds (warm, not flushed):\n", runs);
    printTimings(copies, interleaved(runs, copies), 0);

    // Makes one more copy with checksums, whichever contender ran last, because both verifies
    // below need the copy and its list. The entries are read once here, outside the timing.
    fresh();
    copy(true)();
    const manifest::Entries entries = *manifest::readFor(stamped);
    // Run from inside the copy so that the relative names in the list resolve. --strict makes a
    // malformed line count as a failure, so the reference cannot pass by skipping lines.
    const std::string xxh = "cd " + quoted(stamped) + " && xxh128sum --quiet --strict -c "
        + quoted(manifest::manifestPathOf(stamped)) + " >/dev/null";
    // Tests whether this process may write the kernel's switch, which as a rule only root may. The
    // cold rounds are left out otherwise, and the warm ones run either way.
    const bool canDrop = std::system("[ -w /proc/sys/vm/drop_caches ]") == 0;
    for (const bool cold : { false, true }) {
        if (cold && !canDrop) {
            std::printf("\nVerify, cold cache: skipped (dropping the page cache needs root)\n");
            continue;
        }
        // Given to both contenders as their preparation. Dropping the cache once per round would
        // not do: the first to run would read the files back into memory for the second.
        const std::function<void()> prepare = cold
            ? std::function<void()>([] { run("sync && echo 3 > /proc/sys/vm/drop_caches"); })
            : std::function<void()>([] {});
        const std::vector<Contender> verifies = {
            { "xxh128sum -c", [&] { run(xxh); }, prepare },
            { "Kestrane verify",
                [&] {
                    // A verify that finds a difference has measured something other than reading
                    // an intact copy, so the bench ends with status 1 instead of printing a time.
                    if (!manifest::verify(stamped, entries).isIntact())
                        std::exit(1);
                },
                prepare },
        };
        std::printf("\nVerify, %s cache, %d interleaved rounds:\n", cold ? "cold" : "warm", runs);
        printTimings(verifies, interleaved(runs, verifies), 0);
    }
    fresh();
}

void refreshFigures(const fs::path &save, const fs::path &backups, int runs)
{
    using namespace kestrane::backup;
    const fs::path mirror = backups / "current-save";
    const fs::path rsyncTarget = backups / "rsync-mirror";
    // The slash after the source makes rsync copy the folder's contents rather than the folder
    // itself, and --delete removes what the source no longer has. Both mirrors are filled before
    // the first round, so that what is timed is a refresh.
    run("rsync -a --delete " + quoted(save) + "/ " + quoted(rsyncTarget));
    syncCurrentSave(save.string(), mirror.string());
    std::printf("\nMirror refresh, %d rounds, each contender after the same change (all flush):\n", runs);
    struct Case {
        const char *name;
        int files; // small files changed before each refresh; -1: every file
    };
    for (const Case c : { Case { "nothing changed", 0 }, Case { "1 % of files changed", smallFiles / 100 },
             Case { "everything changed", -1 } }) {
        std::vector<double> linked, rsyncs, full;
        // `written` and `changedBytes` are overwritten each round, so the table shows the bytes of
        // the last round beside times taken over all rounds.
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
            // The order rotates with the round; each meets the same change of the saves.
            for (int k = 0; k < 3; ++k) {
                // Round 0 runs linked, rsync, full; round 1 runs rsync, full, linked. Each writes
                // to a target of its own, so whoever goes first does not take work away from the
                // others.
                switch ((k + i) % 3) {
                case 0:
                    linked.push_back(secondsOf([&] {
                        CopyOptions options;
                        options.linkUnchanged = true;
                        written = syncCurrentSave(save.string(), mirror.string(), options).bytes;
                    }));
                    break;
                case 1:
                    rsyncs.push_back(secondsOf([&] {
                        run("rsync -a --delete " + quoted(save) + "/ " + quoted(rsyncTarget) + " && sync -f "
                            + quoted(rsyncTarget));
                    }));
                    break;
                default:
                    // The full copy last in its round would leave nothing to link: it works on its own mirror.
                    full.push_back(
                        secondsOf([&] { syncCurrentSave(save.string(), (backups / "full-mirror").string()); }));
                }
            }
        }
        const Timing l = summarise(linked), r = summarise(rsyncs), f = summarise(full);
        // In the case that touches all files changeFiles is not called and changedBytes is still
        // 0, so the last figure there is the byte count of the linked refresh itself.
        std::printf("  %-22s linked min %.3f / median %.3f s, %.1f MB written; rsync -a --delete + sync -f %.3f / "
                    "%.3f s (%.2f x); full copy %.3f / %.3f s   (changed %.1f MB)\n",
            c.name, l.min, l.median, written / 1048576.0, r.min, r.median, l.median / r.median, f.min, f.median,
            (c.files < 0 ? written : changedBytes) / 1048576.0);
    }
    fs::remove_all(rsyncTarget);
    fs::remove_all(backups / "full-mirror");

    // What keeping the replaced mirror as a history snapshot adds to a refresh of 1 %.
    std::vector<double> plain, withHistory;
    std::uint64_t historyWritten = 0;
    for (int i = 0; i < runs; ++i) {
        for (int k = 0; k < 2; ++k) {
            // Fresh options for each refresh, so that a historyName set for one does not carry
            // over into the next plain one.
            CopyOptions options;
            options.linkUnchanged = true;
            // Called before each of the two refreshes, not once per round: both work on the same
            // mirror, and after one of them the other would find that change already copied.
            changeFiles(save, smallFiles / 100);
            if ((k + i) % 2 == 0) {
                plain.push_back(secondsOf([&] { syncCurrentSave(save.string(), mirror.string(), options); }));
            } else {
                // Gives each round its own day: round 0 is 20250101_000000_savefile, round 4 is
                // 20250105_000000_savefile. One digit is left for the day, so the name keeps its
                // form for up to 9 rounds.
                options.historyName = "2025010" + std::to_string(1 + i) + "_000000_savefile";
                withHistory.push_back(secondsOf(
                    [&] { historyWritten = syncCurrentSave(save.string(), mirror.string(), options).bytes; }));
            }
        }
    }
    const Timing p = summarise(plain), h = summarise(withHistory);
    std::printf("  1 %% changed, keeping a history snapshot: min %.3f / median %.3f s against %.3f / %.3f s without "
                "(%.2f x), %.1f MB written\n",
        h.min, h.median, p.min, p.median, h.median / p.median, historyWritten / 1048576.0);
    fs::remove_all(backups / "mirror-history");
}

void restoreFigures(const fs::path &save, const fs::path &root, int runs)
{
    const fs::path saves = root / "restore-saves";
    const fs::path backupRoot = root / "restore-backups";
    const fs::path backup = backupRoot / "manual-save" / "20250101_000000_savefile";
    const fs::path staged = root / "cp-staged";
    fs::create_directories(backup.parent_path());
    // cp makes the folder under the name given because it does not exist yet; if it did, cp would
    // put the tree inside it instead. The parent is created first for the same reason that cp does
    // not make it.
    run("cp -a " + quoted(save) + " " + quoted(backup));
    int restores = 0;
    // Both contenders replace `saves`, so both start from a new copy of the tree. The old folder
    // must be gone first, or cp would nest the new copy inside it.
    auto freshSaves = [&] {
        fs::remove_all(saves);
        fs::remove_all(staged);
        run("cp -a " + quoted(save) + " " + quoted(saves));
    };
    // The classic by hand: copy the backup beside the saves, flush, then swap by renames.
    const std::vector<Contender> contenders = {
        { "cp -a + sync -f + mv",
            [&] {
                // Both renames stay inside the scratch folder, on one volume, so they move no
                // data. The old saves are deleted as the last step of the chain, which also leaves
                // the name cp-old free for the next round.
                run("cp -a " + quoted(backup) + " " + quoted(staged) + " && sync -f " + quoted(staged) + " && mv "
                    + quoted(saves) + " " + quoted(root / "cp-old") + " && mv " + quoted(staged) + " " + quoted(saves)
                    + " && rm -rf " + quoted(root / "cp-old"));
            },
            freshSaves },
        { "Kestrane restore (same volume)",
            [&] {
                // The stamp gets a new ending with each restore: the first is 20250102_000010, the
                // next 20250102_000011, so no two restores of this run share one. The folder lock
                // is made for the call and handed over to it.
                kestrane::restoreBackup(
                    kestrane::backup::lockBackupFolder(kestrane::backup::BackupFolder(backupRoot.string())),
                    { backup.string(), saves.string(), "20250102_0000" + std::to_string(10 + restores++) });
            },
            freshSaves },
    };
    std::printf("\nRestore, %d interleaved rounds:\n", runs);
    printTimings(contenders, interleaved(runs, contenders), 0);
    fs::remove_all(saves);
    fs::remove_all(backupRoot);
}

// Each size in a folder of its own, so that no round lists backups recorded by the one before.
void listingFigures(const fs::path &root)
{
    constexpr int filesPerBackup = 50;
    std::printf("\nBackups listing (names, then every size), %d files per backup:\n", filesPerBackup);
    std::printf("  %8s %16s %18s %12s\n", "backups", "first (walks)", "again (records)", "du -s");
    // The sizes grow so that the columns show how each way of listing scales with the number of
    // backups.
    for (int count : { 30, 300, 1000 }) {
        const fs::path backups = root / std::to_string(count);
        for (int made = 0; made < count; ++made) {
            char name[64];
            // Hour and day together tell 600 values of `made` apart and the month the next factor
            // of 12, so names stay unique up to 7200 backups. Days end at 25, valid in any month.
            // Backup 61 becomes 20250103_130101_savefile.
            std::snprintf(name, sizeof name, "2025%02d%02d_%02d%02d%02d_savefile", 1 + made / 600 % 12,
                1 + made / 24 % 25, made % 24, made % 60, made / 60 % 60);
            const fs::path folder = backups / "manual-save" / name;
            fs::create_directories(folder);
            for (int f = 0; f < filesPerBackup; ++f)
                std::ofstream(folder / ("f" + std::to_string(f) + ".dat")) << "save data " << f;
        }
        // Gives milliseconds. The lock is taken inside the timed part and held through the
        // listing, because measureBackup is given the locked folder.
        auto listAll = [&] {
            return secondsOf([&] {
                const kestrane::backup::LockedBackupFolder locked
                    = kestrane::backup::lockBackupFolder(kestrane::backup::BackupFolder(backups.string()));
                for (const kestrane::BackupEntry &entry : kestrane::listBackupNames(backups.string()))
                    kestrane::measureBackup(locked, entry.path);
            }) * 1000;
        };
        // The order of these two calls is the experiment: the first listing meets backups that
        // have no record, the second meets what the first has left behind. Any listing before them
        // would spoil the first figure.
        const double first = listAll();
        const double again = listAll();
        const double du = secondsOf([&] { run("du -s " + quoted(backups) + " >/dev/null"); }) * 1000;
        std::printf("  %8d %13.1f ms %15.1f ms %9.1f ms\n", count, first, again, du);
        fs::remove_all(backups);
    }
}

// What reading the saves again after the walk costs when nothing changed (the check that a
// copy is one moment of the saves): copies and linked refreshes with and without it.
void settleFigures(const fs::path &save, const fs::path &backups, int runs)
{
    using kestrane::backup::CopyOptions;
    const fs::path stamped = backups / "20250101_000000_savefile";
    const fs::path mirror = backups / "current-save";
    // Fills the mirror once, untimed, so that the linked refreshes below have something to link
    // from in their first round as well.
    kestrane::backup::syncCurrentSave(save.string(), mirror.string());
    // As with the other factories of contenders, `passes` is captured by value, since the closure
    // outlives the call that made it.
    auto copyWith = [&](int passes) {
        return [&, passes] {
            CopyOptions options;
            options.settlePasses = passes;
            kestrane::backup::takeTimestampedCopy(save.string(), backups.string(), "20250101_000000", options);
        };
    };
    auto refreshWith = [&](int passes) {
        return [&, passes] {
            CopyOptions options;
            options.settlePasses = passes;
            options.linkUnchanged = true;
            kestrane::backup::syncCurrentSave(save.string(), mirror.string(), options);
        };
    };
    const auto fresh = [stamped] { fs::remove_all(stamped); };
    const std::vector<Contender> copies = {
        { "timestamped copy, walk only", copyWith(0), fresh },
        { "timestamped copy, walk + check (shipped)", copyWith(3), fresh },
    };
    // These need no preparation: the saves do not change, so a refresh leaves the mirror ready for
    // the same refresh again. The timestamped copies above must have their folder removed each
    // time.
    const std::vector<Contender> refreshes = {
        { "linked refresh, walk only", refreshWith(0) },
        { "linked refresh, walk + check (shipped)", refreshWith(3) },
    };
    std::printf(
        "\nOne moment of the saves (read again after the walk), unchanging tree, %d interleaved rounds:\n", runs);
    printTimings(copies, interleaved(runs, copies), 0);
    printTimings(refreshes, interleaved(runs, refreshes), 0);
    fs::remove_all(stamped);
    fs::remove_all(mirror);
}

// The sizes of one run of the table: a quick one on small trees by default, the full one
// (1 GB / 20 k files) when asked.
struct TableSize {
    const char *name;
    int smallFiles;
    int bigFiles;
    std::size_t bigSize;
    // One tree is built for each of these file counts, by refreshRows, apart from the save tree
    // that the other rows share.
    std::vector<int> refreshFiles;
    int backups;
    int filesPerBackup;
    int blobs;
    std::size_t blobSize;
    int rounds;
    // History sizes at which tickRows measures, in rising order and not empty: the history grows
    // by one snapshot per tick, so a size already passed would be measured at whatever the history
    // has reached.
    std::vector<int> snapshots;
};

// Initialised by position, so the order must follow the fields of TableSize. Sizes written as a
// number shifted by 20 are in MiB and must stay whole MiB for the loops that write blocks.
const TableSize quickTable { "quick", 2000, 2, 16u << 20, { 1000, 10000 }, 1000, 20, 5, 10u << 20, 3, { 0, 50, 150 } };
// Six files of 140 MiB are 840 MiB, and 20000 small ones of about 8.7 kB add some 166 MiB, which
// together come to about the 1 GB that the usage text promises.
const TableSize fullTable { "full", 20000, 6, 140u << 20, { 1000, 10000, 100000 }, 1000, 50, 5, 200u << 20, 5,
    { 0, 50, 150 } };

struct TableRow {
    std::string work;
    double kestrane = 0;
    std::string reference;
    double referenceSeconds = 0;
    std::string note;
};

std::string timeText(double seconds)
{
    char text[32];
    if (seconds < 1)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    else
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

// Rows gathered by addRow during the run and printed once more by tableFigures at the end, in one
// block free of messages that came in between. The list is created on the first call.
std::vector<TableRow> &tableRows()
{
    static std::vector<TableRow> rows;
    return rows;
}

// One line of a Markdown table. The flush makes a row appear as soon as it is measured, even when
// the output goes to a pipe or file, where it would otherwise wait in the buffer.
void printRow(const TableRow &row)
{
    std::printf("| %s | %s | %s %s | %.2f x |%s%s\n", row.work.c_str(), timeText(row.kestrane).c_str(),
        row.reference.c_str(), timeText(row.referenceSeconds).c_str(), row.kestrane / row.referenceSeconds,
        row.note.empty() ? "" : " ", row.note.c_str());
    std::fflush(stdout);
}

void addRow(TableRow row)
{
    // Printed before the move on the next line, which would leave the row's texts unspecified.
    printRow(row);
    tableRows().push_back(std::move(row));
}

// Bytes this process has sent towards the drive so far (Linux); none elsewhere.
std::optional<std::uint64_t> bytesWritten()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    // The file holds pairs of a name with its colon and a number, which the two extractions split
    // at white space. Comparing the whole name keeps cancelled_write_bytes: from matching. Where
    // the file cannot be opened the loop does not run and the result is empty.
    while (io >> key >> value)
        if (key == "write_bytes:")
            return value;
    return std::nullopt;
}

bool canDropCaches()
{
    return std::system("[ -w /proc/sys/vm/drop_caches ]") == 0;
}

// The kernel drops clean pages only, so the sync must come first, or whatever is still dirty would
// stay cached.
void dropCaches()
{
    run("sync && echo 3 > /proc/sys/vm/drop_caches");
}

// Runs `change` and then both contenders, in an order that alternates from round to round,
// so that both meet the same change of the saves.
std::pair<Timing, Timing> afterEachChange(
    int rounds, const std::function<void()> &change, const std::function<void()> &a, const std::function<void()> &b)
{
    // `first` collects the times of `a` and `second` those of `b`, whichever of them ran earlier
    // in the round. Both need a target of their own, as the change is made once per round.
    std::vector<double> first, second;
    for (int round = 0; round < rounds; ++round) {
        change();
        for (int k = 0; k < 2; ++k) {
            // Flushes before each of the two, so the first does not pay for writing out the
            // change, nor the second for what the first left behind.
            settleDisk();
            if ((round + k) % 2 == 0)
                first.push_back(secondsOf(a));
            else
                second.push_back(secondsOf(b));
        }
    }
    return { summarise(first), summarise(second) };
}

int historySize(const fs::path &backups)
{
    int count = 0;
    std::error_code error;
    // A folder that does not exist sets `error`, which ends the loop at once and gives 0: there is
    // no history yet. Entries whose name is not that of a finished backup are not counted.
    for (fs::directory_iterator it(backups / "mirror-history", error), end; !error && it != end; it.increment(error))
        count += kestrane::backup::isFinishedBackupName(it->path().filename().string()) ? 1 : 0;
    return count;
}

void writeSettings(const fs::path &appFolder, const fs::path &save, const fs::path &backups, bool onLaunch)
{
    fs::create_directories(appFolder);
    std::ofstream(appFolder / "game.exe") << "MZ";
    // The interval of 1 minute becomes a tick per millisecond in tickRows, which sets the
    // manager's minute to 1 ms. The game path named here points to the file created on the line
    // before.
    std::ofstream(appFolder / "kestrane_config.ini")
        << "[Paths]\nGameExecutablePath = " << (appFolder / "game.exe").string()
        << "\nSaveDirectory = " << save.string() << "\nBackupDirectory = " << backups.string()
        << "\nBackupIntervalMinutes = 1\nBackupOnLaunch = " << (onLaunch ? "true" : "false") << "\n";
}

// Ticks of a game run as the manager runs them (whatever a tick does on this build), each
// after 1 % of the files changed, against the same work without the history: the folder's
// lock, the linked refresh and its catalog record, of the same change into a backup folder
// of its own, where the replaced mirror is deleted instead of kept. The history grows by one
// snapshot a tick; it is measured at each size asked (for the first, emptied before each tick).
void tickRows(const fs::path &root, const TableSize &size)
{
    const fs::path save = root / "save";
    const fs::path backups = root / "tick-backups";
    const fs::path bareBackups = root / "bare-backups";
    const fs::path bareMirror = bareBackups / "current-save";
    const fs::path appFolder = root / "tick-app";
    fs::create_directories(backups);
    fs::create_directories(bareMirror.parent_path());
    writeSettings(appFolder, save, backups, false);
    kestrane::ConfigManager config(QString::fromStdString(appFolder.string()));
    bool loaded = false;
    // The coroutine finishes through the event loop, so the loop below turns it until the flag is
    // set. The lambda and the flag are named locals and so outlive the suspended coroutine.
    auto load = [&]() -> QCoro::Task<> {
        co_await config.init();
        loaded = true;
    };
    auto loading = load();
    while (!loaded)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (!config.isConfigured()) {
        std::fprintf(stderr, "the bench's settings are not complete\n");
        std::exit(1);
    }
    // One tick a millisecond once the last one is done: the loop below decides what happens
    // between two ticks, on the GUI thread, where no tick can start meanwhile.
    int clockTicks = 0;
    const QDateTime start(QDate(2025, 6, 1), QTime(12, 0));
    kestrane::BackupManagerOptions options;
    options.minute = std::chrono::milliseconds(1);
    // 40 s apart: 150 snapshots stay within the two hours that the history keeps whole.
    options.clock = [&] { return start.addSecs(40 * qint64(clockTicks)); };
    kestrane::BackupManager manager(&config, options);
    const int changed = std::max(size.smallFiles / 100, 1);
    // Fills the bare mirror so that later refreshes of it can link from a complete one.
    kestrane::backup::syncCurrentSave(save.string(), bareMirror.string());
    auto bareRefresh = [&] {
        const kestrane::backup::LockedBackupFolder locked
            = kestrane::backup::lockBackupFolder(kestrane::backup::BackupFolder(bareBackups.string()));
        kestrane::backup::CopyOptions bare;
        bare.linkUnchanged = true;
        const kestrane::backup::CopyReport done
            = kestrane::backup::syncCurrentSave(save.string(), bareMirror.string(), bare);
        // Adds copied and linked files, and their bytes, because the record describes the whole
        // mirror and not just what this refresh wrote. The lock taken above is still held here.
        kestrane::backup::recordBackup(locked, bareMirror.string(),
            { done.files + done.linkedFiles, done.bytes + done.linkedBytes, "20250601_120000" });
    };

    std::size_t phase = 0;
    std::vector<double> ticks, bares;
    // timedTick says that the tick now running is to be measured, bareAfterTick that its bare
    // counterpart is owed once it ends. Both are set while preparing a tick and cleared when it is
    // over.
    bool timedTick = false, bareAfterTick = false, done = false;
    int kept = 0;
    Clock::time_point tickStart;
    std::optional<QDateTime> lastSeen;
    // Drives the whole measurement. Each time a backup has finished, it books the tick just ended,
    // closes the phase if enough ticks are in, then prepares the saves for the next tick and
    // starts its clock. It runs as a direct call, so the manager waits for it to return.
    QObject::connect(&manager, &kestrane::BackupManager::changed, [&] {
        // The signal may come without a new backup. Comparing the last backup time lets one call
        // per finished tick through, and `done` silences what still arrives after the last phase.
        if (done || manager.lastBackupTime() == lastSeen)
            return;
        lastSeen = manager.lastBackupTime();
        if (timedTick)
            ticks.push_back(std::chrono::duration<double>(Clock::now() - tickStart).count());
        if (bareAfterTick) {
            settleDisk();
            bares.push_back(secondsOf(bareRefresh)); // the same change as the tick just measured
        }
        timedTick = bareAfterTick = false;
        // By now `bares` holds as many times as `ticks`, since each measured tick has its bare
        // refresh either just before it or just after it. Both medians therefore rest on the same
        // number of rounds.
        if (int(ticks.size()) == size.rounds) {
            addRow({ "One tick of a running game, 1 % changed, " + std::to_string(kept) + " snapshots kept",
                summarise(ticks).median, "without history (old mirror deleted)", summarise(bares).median,
                size.snapshots[phase] ? "(" + std::to_string(size.rounds) + " ticks from there)" : "" });
            ticks.clear();
            bares.clear();
            // Moves on to the next history size. Stopping the manager here, inside its own signal,
            // prevents further ticks, and the return skips preparing one.
            if (++phase == size.snapshots.size()) {
                done = true;
                manager.stopWatching();
                return;
            }
        }
        const int target = size.snapshots[phase];
        // For size 0 the history is removed before every tick, so that each starts without
        // snapshots. For the other sizes it is left to grow from whatever the phase before has
        // built.
        if (target == 0)
            fs::remove_all(backups / "mirror-history");
        const int history = historySize(backups);
        // Until the history has reached the target, ticks run untimed just to add snapshots. With
        // a target of 50 the timing begins with the first tick that finds 50 of them.
        const bool measure = history >= target;
        if (measure && ticks.empty()) {
            kept = history;
            bareRefresh(); // catches up with the changes of the ticks that built the history
        }
        changeFiles(save, changed, size.smallFiles);
        settleDisk();
        // Alternates which of the two meets the change first: with 0, 2 or 4 ticks measured the
        // bare refresh goes before the tick, with 1 or 3 after it, as the flag tells the next call
        // of this handler.
        if (measure && ticks.size() % 2 == 0)
            bares.push_back(secondsOf(bareRefresh));
        else if (measure)
            bareAfterTick = true;
        timedTick = measure;
        // A second flush, because the bare refresh may have run since the first one and the tick
        // must not pay for its writes.
        if (measure)
            settleDisk();
        ++clockTicks;
        // Read last, so that none of the preparation counts. The time up to the next signal does
        // include the wait of about a millisecond for the manager's timer.
        tickStart = Clock::now();
    });
    bool started = false;
    // Hides the shell helper `run` from here to the end of the function. The first backup it
    // awaits ends in a signal that finds timedTick false, so it is not timed but sets the first
    // round going.
    auto run = [&]() -> QCoro::Task<> {
        co_await manager.startWatchingAndTakeFirstBackup();
        started = true;
    };
    auto running = run();
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // `done` may be set while the start or a copy is still under way. The folders below are
    // deleted and the captured locals destroyed after this, so both have to be over first.
    while (!started || manager.isCopying())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    fs::remove_all(backups);
    fs::remove_all(bareMirror.parent_path());
}

void refreshRows(const fs::path &root, const TableSize &size)
{
    using kestrane::backup::CopyOptions;
    for (const int files : size.refreshFiles) {
        const fs::path folder = root / ("refresh-" + std::to_string(files));
        const fs::path save = folder / "save", mirror = folder / "current-save", rsyncTarget = folder / "rsync";
        // Small files alone, without blobs, so that the row shows the cost per file and not that
        // of moving bytes.
        buildSaveTree(save, files, 0, 0);
        kestrane::backup::syncCurrentSave(save.string(), mirror.string());
        run("rsync -a --delete " + quoted(save) + "/ " + quoted(rsyncTarget));
        // The results come in the order of the two work functions passed, not in the order they
        // ran. 1000 files give a change count of 10, and the same file count goes to changeFiles
        // as went into the tree.
        const auto [kestrane, rsync] = afterEachChange(
            size.rounds, [&] { changeFiles(save, std::max(files / 100, 1), files); },
            [&] {
                CopyOptions options;
                options.linkUnchanged = true;
                kestrane::backup::syncCurrentSave(save.string(), mirror.string(), options);
            },
            [&] {
                run("rsync -a --delete " + quoted(save) + "/ " + quoted(rsyncTarget) + " && sync -f "
                    + quoted(rsyncTarget));
            });
        addRow({ "Bare refresh, 1 % changed, " + std::to_string(files) + " files", kestrane.median,
            "`rsync -a --delete` + `sync -f`", rsync.median, "" });
        fs::remove_all(folder);
    }
}

// How many files of `snapshot` are the same file on disk as under their name in `earlier`,
// and how many files it has.
std::pair<int, int> sharedFiles(const fs::path &earlier, const fs::path &snapshot)
{
    int shared = 0, files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(snapshot)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        std::error_code error;
        // Compares device and inode, so equal contents in two separate files do not count. A file
        // that has no counterpart in `earlier` counts as not shared rather than ending the walk.
        shared += fs::equivalent(entry.path(), earlier / entry.path().lexically_relative(snapshot), error) ? 1 : 0;
    }
    return { shared, files };
}

// Files of `snapshot` linked from `earlier` although the saves' file differs in size or write
// time (to the nanosecond): a change the snapshot missed.
int staleLinks(const fs::path &earlier, const fs::path &snapshot, const fs::path &save)
{
    int stale = 0;
    for (const auto &entry : fs::recursive_directory_iterator(snapshot)) {
        if (!entry.is_regular_file())
            continue;
        const fs::path relative = entry.path().lexically_relative(snapshot);
        std::error_code error;
        const auto linked = kestrane::fileops::folderId(entry.path());
        const auto before = kestrane::fileops::folderId(earlier / relative);
        const kestrane::fileops::EntryInfo copied = kestrane::fileops::statEntry(entry.path(), error);
        // Keeps the first error: if the snapshot's file could not be read, the second call is not
        // made, since it could overwrite `error` with success.
        const kestrane::fileops::EntryInfo now = error ? copied : kestrane::fileops::statEntry(save / relative, error);
        // A file that is not the same inode in both snapshots was copied anew, so it cannot be a
        // stale link. Files that cannot be looked up are passed over as well.
        if (error || !linked || !before || linked->device != before->device || linked->index != before->index)
            continue;
        // A hard link keeps the size and time of the earlier file. If the save now shows another
        // size or time, the link stands for old content.
        stale += copied.size != now.size || copied.modified != now.modified;
    }
    return stale;
}

void linkDestRow(const fs::path &root, const TableSize &size)
{
    const fs::path save = root / "save";
    const fs::path folder = root / "link-dest";
    const fs::path mirror = folder / "current-save";
    fs::create_directories(folder);
    kestrane::backup::syncCurrentSave(save.string(), mirror.string());
    // Number of the newest rsync snapshot. It starts at 0 with the full copy made below, which the
    // first timed run links from.
    int snapshot = 0;
    auto snapshotPath = [&](int n) { return folder / ("snap" + std::to_string(n)); };
    run("rsync -a " + quoted(save) + "/ " + quoted(snapshotPath(0)));
    const int changed = std::max(size.smallFiles / 100, 1);
    const auto [kestrane, rsync] = afterEachChange(
        size.rounds,
        [&] {
            changeFiles(save, changed, size.smallFiles);
            // In the first round this names snap-1, which does not exist, and remove_all then does
            // nothing. After the last round the newest two are still there for the check below.
            fs::remove_all(snapshotPath(snapshot - 1)); // two at a time are enough to link from
        },
        [&] {
            kestrane::backup::CopyOptions options;
            options.linkUnchanged = true;
            kestrane::backup::syncCurrentSave(save.string(), mirror.string(), options);
        },
        [&] {
            // Each run links from the newest snapshot into a new folder, and the number moves on
            // only after rsync and the flush have succeeded.
            const fs::path next = snapshotPath(snapshot + 1);
            run("rsync -a --link-dest=" + quoted(snapshotPath(snapshot)) + " " + quoted(save) + "/ " + quoted(next)
                + " && sync -f " + quoted(next));
            ++snapshot;
        });
    // rsync takes a relative --link-dest from the destination and only warns when it finds
    // nothing there: then the reference would be a plain copy.
    const auto [shared, files] = sharedFiles(snapshotPath(snapshot - 1), snapshotPath(snapshot));
    // Of 2002 files with 20 set to change, at least 1982 must be the same inode in both snapshots.
    // Fewer means that rsync copied files it should have linked, and the ratio would flatter
    // Kestrane.
    if (shared < files - changed) {
        std::fprintf(stderr,
            "rsync --link-dest linked %d of the %d files of its last snapshot (%d changed): the "
            "reference is no link snapshot\n",
            shared, files, changed);
        std::exit(1);
    }
    addRow({ "Bare refresh vs the classic link snapshot, 1 % changed", kestrane.median,
        "`rsync -a --link-dest` + `sync -f`", rsync.median, "" });
    fs::remove_all(folder);
}

void listingRows(const fs::path &root, const TableSize &size)
{
    const fs::path backups = root / "listing";
    // The same naming scheme as in listingFigures, with names unique up to 7200 backups;
    // size.backups has to stay within that.
    for (int made = 0; made < size.backups; ++made) {
        char name[64];
        std::snprintf(name, sizeof name, "2025%02d%02d_%02d%02d%02d_savefile", 1 + made / 600 % 12, 1 + made / 24 % 25,
            made % 24, made % 60, made / 60 % 60);
        const fs::path folder = backups / "manual-save" / name;
        fs::create_directories(folder);
        for (int f = 0; f < size.filesPerBackup; ++f)
            std::ofstream(folder / ("f" + std::to_string(f) + ".dat")) << "save data " << f;
    }
    // As the Backups page lists: the names, then each size, the walks recorded once at the end.
    auto list = [&] {
        kestrane::backup::RecordBatch records(backups.string());
        for (const kestrane::BackupEntry &entry : kestrane::listBackupNames(backups.string()))
            kestrane::measureBackup(entry.path, records);
        // The lock is taken just for saving. The listing and the walks above run without it and
        // collect their results in `records`.
        kestrane::saveRecords(
            kestrane::backup::lockBackupFolder(kestrane::backup::BackupFolder(backups.string())), records);
    };
    // Deletes the catalog, so that the next listing finds no records and has to walk the backups.
    // Removing a file that is not there is no error.
    auto forget = [&] { fs::remove(backups / kestrane::backup::catalogFileName); };
    const std::string du = "du -s " + quoted(backups) + " >/dev/null";
    const std::string count
        = std::to_string(size.backups) + " backups of " + std::to_string(size.filesPerBackup) + " files";

    forget();
    // Counts the catalog's writes around one untimed listing. The figure goes into the note of the
    // first row, where the difference of the two counter readings shows whether the walks were
    // saved together.
    const std::uint64_t writesBefore = kestrane::backup::catalogWrites();
    const auto bytesBefore = bytesWritten();
    list();
    const auto bytesAfter = bytesWritten();
    char written[96];
    // Shows the bytes in whole KB when both readings succeeded, else "? bytes". The temporary
    // string behind c_str() lives until the end of this call, which is long enough.
    std::snprintf(written, sizeof written, "(%llu catalog write(s), %s written)",
        static_cast<unsigned long long>(kestrane::backup::catalogWrites() - writesBefore),
        bytesBefore && bytesAfter ? (std::to_string((*bytesAfter - *bytesBefore) / 1024) + " KB").c_str() : "? bytes");
    const std::vector<Contender> first = {
        { "du -s", [&] { run(du); } },
        { "first listing", list, forget },
    };
    // Index 0 is du and index 1 the listing, following the list above. The row takes them the
    // other way round, with Kestrane's time first.
    const auto firstTimes = interleaved(size.rounds, first);
    addRow({ "First listing of " + count + " that have no record yet", firstTimes[1].median, "`du -s`",
        firstTimes[0].median, written });

    // Makes sure that a catalog with all records exists before the next rounds, which do not call
    // `forget`.
    list();
    for (const bool cold : { true, false }) {
        if (cold && !canDropCaches()) {
            std::printf("(listing with records, cold: skipped, dropping the page cache needs root: warm only)\n");
            continue;
        }
        const std::function<void()> prepare = cold ? std::function<void()>(dropCaches) : std::function<void()>([] {});
        const std::vector<Contender> again = {
            { "du -s", [&] { run(du); }, prepare },
            { "listing with records", list, prepare },
        };
        const auto times = interleaved(size.rounds, again);
        addRow({ std::string("Listing of ") + count + " with records, " + (cold ? "cold" : "warm"), times[1].median,
            "`du -s`", times[0].median, "" });
    }
    fs::remove_all(backups);
}

void copyRows(const fs::path &root, const TableSize &size)
{
    const fs::path blobs = root / "blobs";
    fs::create_directories(blobs);
    {
        // Another fixed seed than the save tree's, again so that each run copies the same bytes.
        // The block lives in this inner scope and is released before the timing starts.
        std::mt19937 random(7);
        std::string block(1 << 20, '\0');
        for (char &c : block)
            c = static_cast<char>(random());
        for (int i = 0; i < size.blobs; ++i) {
            std::ofstream out(blobs / ("blob" + std::to_string(i) + ".bin"), std::ios::binary);
            for (std::size_t written = 0; written < size.blobSize; written += block.size())
                out << block;
        }
    }
    const fs::path backups = root / "copy-backups";
    const fs::path target = root / "cp-target";
    const fs::path stamped = backups / "20250101_000000_savefile";
    fs::create_directories(backups);
    struct Tree {
        fs::path source;
        std::string name;
    };
    char blobName[64];
    std::snprintf(blobName, sizeof blobName, "%d x %zu MB", size.blobs, size.blobSize >> 20);
    // Two extremes for the same pair of contenders: many small files, where the cost per file
    // rules, and a few large ones, where throughput does.
    for (const Tree &tree : { Tree { root / "save", "the save tree" }, Tree { blobs, blobName } }) {
        run("cp -r " + quoted(tree.source) + " " + quoted(target)); // read once: the page cache holds it for all
        fs::remove_all(target);
        const std::vector<Contender> contenders = {
            { "cp -a + sync -f",
                [&] { run("cp -a " + quoted(tree.source) + " " + quoted(target) + " && sync -f " + quoted(target)); },
                [&] { fs::remove_all(target); } },
            { "copy as shipped",
                [&] {
                    // Called without options, so flush, space check and checksums are whatever the
                    // defaults are. The preparation below removes both the copy and its list.
                    kestrane::backup::takeTimestampedCopy(tree.source.string(), backups.string(), "20250101_000000");
                },
                [&] {
                    fs::remove_all(stamped);
                    fs::remove(kestrane::manifest::manifestPathOf(stamped));
                } },
        };
        const auto times = interleaved(size.rounds, contenders);
        addRow({ "Full copy + flush, " + tree.name, times[1].median, "`cp -a` + `sync -f`", times[0].median, "" });
    }
    fs::remove_all(target);
    fs::remove_all(backups);
    fs::remove_all(blobs);
}

void restoreRow(const fs::path &root, const TableSize &size)
{
    const fs::path save = root / "save";
    const fs::path saves = root / "restore-saves";
    const fs::path backupRoot = root / "restore-backups";
    const fs::path backup = backupRoot / "manual-save" / "20250101_000000_savefile";
    const fs::path staged = root / "cp-staged";
    fs::create_directories(backup.parent_path());
    run("cp -a " + quoted(save) + " " + quoted(backup));
    // Counts the restores for their stamps. The remainder by 50 keeps the ending between 10 and
    // 59, a valid second: restore 0 ends in 10, restore 49 in 59, restore 50 in 10 again.
    int restores = 0;
    auto freshSaves = [&] {
        fs::remove_all(saves);
        fs::remove_all(staged);
        // Also clears what earlier restores left beside the backup, so that a later round does not
        // start with a fuller backup folder than the first.
        fs::remove_all(backupRoot / "before-restore");
        run("cp -a " + quoted(save) + " " + quoted(saves));
    };
    const std::vector<Contender> contenders = {
        { "cp -a + sync -f + mv",
            [&] {
                run("cp -a " + quoted(backup) + " " + quoted(staged) + " && sync -f " + quoted(staged) + " && mv "
                    + quoted(saves) + " " + quoted(root / "cp-old") + " && mv " + quoted(staged) + " " + quoted(saves)
                    + " && rm -rf " + quoted(root / "cp-old"));
            },
            freshSaves },
        { "restore",
            [&] {
                kestrane::restoreBackup(
                    kestrane::backup::lockBackupFolder(kestrane::backup::BackupFolder(backupRoot.string())),
                    { backup.string(), saves.string(), "20250102_0000" + std::to_string(10 + restores++ % 50) });
            },
            freshSaves },
    };
    const auto times = interleaved(size.rounds, contenders);
    addRow(
        { "Restore on one volume, the save tree", times[1].median, "`cp -a` + `sync -f` + `mv`", times[0].median, "" });
    fs::remove_all(saves);
    fs::remove_all(backupRoot);
}

// The sizes of the launch-copy figures: the 1 GB / 20 k files unless asked otherwise.
struct CopyCostSize {
    int files = 20000; // small files; the rest of the bytes go to a few large blobs
    std::uint64_t bytes = 1ull << 30;
    int launches = 60;
    int rounds = 5;
};

// Space on the drive under `roots`, each inode counted once however many names it has.
std::uint64_t diskUse(const std::vector<fs::path> &roots)
{
#ifdef _WIN32
    // The figures are taken on Linux, against rsync and cp; here each name counts its size.
    std::uint64_t total = 0;
    for (const fs::path &root : roots) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file(error))
                total += it->file_size(error);
    }
    return total;
#else
    // Inode numbers are unique within one file system only, hence the pair with the device. One
    // set serves all roots, so a file linked between two of them is still counted once.
    std::set<std::pair<dev_t, ino_t>> seen;
    std::uint64_t total = 0;
    auto count = [&](const fs::path &path) {
        struct stat info { };
        // lstat measures a symbolic link itself rather than its target. insert reports true the
        // first time an inode is met, and st_blocks counts units of 512 bytes whatever the block
        // size of the file system, so this is allocated space, not file length.
        if (::lstat(path.c_str(), &info) == 0 && seen.insert({ info.st_dev, info.st_ino }).second)
            total += static_cast<std::uint64_t>(info.st_blocks) * 512;
    };
    for (const fs::path &root : roots) {
        std::error_code error;
        if (!fs::exists(root, error))
            continue;
        // The iterator yields what lies below the root but not the root folder itself, which takes
        // space too.
        count(root);
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            count(it->path());
    }
    return total;
#endif
}

// A file that does not exist counts as 0 bytes, which listBytes needs because a list of missing
// files need not be there.
std::uint64_t sizeOf(const fs::path &path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? 0 : size;
}

// Divides by 1048576, so the MB in the output are MiB, in line with --megabytes, which shifts by
// 20.
std::string megabytes(double bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1048576.0);
    return text;
}

// Launch copies into one backup folder through the app's own entry point, each named a
// minute after the last; every copy before the next is recorded as read back, so that a
// build that shares unchanged files with a verified copy can do so.
class LaunchCopies {
public:
    // Stamps start a day back and go up by a minute per copy, so the first 1440 of them lie in the
    // past.
    LaunchCopies(const fs::path &save, const fs::path &root)
        : m_save(save)
        , m_folder(root.string())
        , m_start(std::time(nullptr) - 24 * 3600)
    {
        fs::create_directories(m_folder.copies(kestrane::backup::CopyKind::Launch));
    }

    fs::path root() const { return m_folder.root(); }
    const std::vector<fs::path> &copies() const { return m_copies; }

    // Outside any timing: the newest copy read back against its list, found intact, and so recorded.
    void verifyNewest()
    {
        if (m_copies.empty())
            return;
        const kestrane::manifest::BackupCheck check = kestrane::manifest::checkBackup(m_copies.back());
        if (check.state != kestrane::manifest::BackupCheck::State::Intact) {
            std::fprintf(stderr, "the launch copy %s does not verify: %s\n", m_copies.back().string().c_str(),
                check.summary().c_str());
            std::exit(1);
        }
        // Recorded with the current time and as intact, which is reached only after the check
        // above has passed. With no copies yet the method has already returned, so it can be
        // called before the first launch.
        kestrane::backup::recordVerify(lock(), m_copies.back(), { std::time(nullptr), true });
    }

    kestrane::backup::CopyReport take()
    {
        // The first copy gets m_start, the second a stamp 60 seconds later, and so on. The counter
        // is raised even if copies are deleted later, so no stamp repeats within one object.
        const std::string stamp = kestrane::localTimestamp(m_start + 60 * m_taken++);
        kestrane::backup::CopyReport report = kestrane::backup::takeTimestampedCopy(
            lock(), kestrane::backup::CopyKind::Launch, m_save.string(), stamp, {});
        if (!report.isComplete()) {
            std::fprintf(stderr, "the launch copy %s is not complete\n", report.folder.c_str());
            std::exit(1);
        }
        m_copies.push_back(report.folder);
        return report;
    }

    // Keeps the newest `count` copies, removed as the player would remove them.
    void keepNewest(std::size_t count)
    {
        // m_copies runs from oldest to newest, so the front goes first. One lock covers both
        // deleting the copy and removing its verify record, and the path is dropped from the list
        // last, because both calls still read it.
        while (m_copies.size() > count) {
            const auto locked = lock();
            kestrane::backup::deleteBackup(locked, m_copies.front().string());
            kestrane::backup::removeVerifyRecord(locked.files(), m_copies.front());
            m_copies.erase(m_copies.begin());
        }
    }

    // What the list (and any list of missing files) beside a copy takes.
    static std::uint64_t listBytes(const fs::path &copy)
    {
        // Part of the reference in the byte figures: a copy must store its list besides the
        // changed files, so the goal allows for it.
        return sizeOf(kestrane::manifest::manifestPathOf(copy))
            + sizeOf(copy.string() + std::string(kestrane::backup::missingSuffix));
    }

private:
    kestrane::backup::LockedBackupFolder lock() const { return kestrane::backup::lockBackupFolder(m_folder); }

    fs::path m_save;
    kestrane::backup::BackupFolder m_folder;
    std::time_t m_start;
    // Copies taken so far, including those that keepNewest has deleted; m_copies.size() would give
    // a stamp a second time.
    int m_taken = 0;
    std::vector<fs::path> m_copies;
};

// A ratio of 0 means that nothing was measured, and a goal of 0 that the row is there for
// comparison only. printGoalRow prints both cases differently.
struct GoalRow {
    std::string figure;
    std::string kestrane;
    std::string reference;
    double ratio = 0;
    double goal = 0;
    std::string note;
};

void printGoalRow(const GoalRow &row)
{
    char ratio[32] = "-";
    if (row.ratio > 0)
        std::snprintf(ratio, sizeof ratio, "%.2f x", row.ratio);
    char goal[48] = "reference (no goal)";
    // The verdict uses the exact ratio, not the rounded text: 1.104 prints as 1.10 x and is still
    // NOT met against a goal of 1.10. Without a ratio the goal is printed with no verdict.
    if (row.goal > 0)
        std::snprintf(goal, sizeof goal, "<= %.2f x%s", row.goal,
            row.ratio <= 0              ? ""
                : row.ratio <= row.goal ? " met"
                                        : " NOT met");
    std::printf("| %s | %s | %s | %s | %s |%s%s\n", row.figure.c_str(), row.kestrane.c_str(), row.reference.c_str(),
        ratio, goal, row.note.empty() ? "" : " ", row.note.c_str());
    std::fflush(stdout);
}

// What a copy costs: the bytes and the time of one launch copy after 1 % of the files changed,
// the room 60 such launches take, and the full independent copy, each against its goal.
void copyCostFigures(const fs::path &root, const CopyCostSize &size)
{
    const fs::path save = root / "save";
    // With the defaults, 20000 files account for 174 000 000 bytes, and 899 741 824 of the 1 GiB
    // remain for large files. If the small files alone exceed the size asked, the rest is 0 and no
    // blobs are made.
    const std::uint64_t smallBytes = std::uint64_t(size.files) * 8700; // buildSaveTree's mean small file
    const std::uint64_t rest = size.bytes > smallBytes ? size.bytes - smallBytes : 0;
    // One blob per full 128 MiB of the rest, and at least one as soon as there is 1 MiB to place:
    // 899 741 824 bytes make 6.
    const int blobs = rest >= (1u << 20) ? int(std::max<std::uint64_t>(1, rest / (128u << 20))) : 0;
    // Rounded down to whole MiB, which buildSaveTree needs. In the default case a sixth of the
    // rest is a little over 143 MiB and becomes 143 MiB.
    const std::size_t blobSize = blobs ? std::size_t(rest / std::uint64_t(blobs)) & ~std::size_t((1u << 20) - 1) : 0;
    const std::uint64_t saveBytes = buildSaveTree(save, size.files, blobs, blobSize);
    const int changed = std::max(size.files / 100, 1);
    int folders = 0;
    for (fs::recursive_directory_iterator it(save), end; it != end; ++it)
        folders += it->is_directory() ? 1 : 0;
    std::printf("What a copy costs: a save tree of %d small files in %d folders and %d of %zu MB, %s in all; 1 %% = "
                "%d files changed before each copy; medians of %d rounds; load average at start: ",
        size.files, folders, blobs, blobSize >> 20, megabytes(double(saveBytes)).c_str(), changed, size.rounds);
    // The child process below writes straight to the same output, so our own buffered text has to
    // go out first or the load average would appear before its label.
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
    run("cp -r " + quoted(save) + " " + quoted(root / "warm") + " && rm -rf " + quoted(root / "warm"));
    std::vector<GoalRow> rows;

    // (a) and (c): one launch copy after 1 % changed, and rsync's link snapshot of the same change.
    {
        LaunchCopies launches(save, root / "launch-backups");
        // The first copy has nothing earlier to share with and is not timed. The rounds below
        // measure the copies after it, just as rsync's snap0 is made outside the timing.
        launches.take();
        const fs::path snapshots = root / "link-dest";
        auto snapshot = [&](int n) { return snapshots / ("snap" + std::to_string(n)); };
        int snapshotCount = 0;
        run("mkdir -p " + quoted(snapshots) + " && rsync -a " + quoted(save) + "/ " + quoted(snapshot(0)));
        std::vector<double> written, growth, reference, kestraneSeconds, rsyncSeconds, rsyncWritten, rsyncGrowth;
        // Turns false for good as soon as one round has no reading or no rise, since a median over
        // partly counted rounds would mean nothing.
        bool writesCounted = true;
        for (int round = 0; round < size.rounds; ++round) {
            const std::uint64_t changedBytes = changeFiles(save, changed, size.files);
            // Checking, recording and pruning come before the readings, so that neither the time
            // nor the disk use of the timed copy includes them. Two copies stay, so there is one
            // to share with.
            launches.verifyNewest();
            launches.keepNewest(2);
            fs::remove_all(snapshot(snapshotCount - 1));
            for (int k = 0; k < 2; ++k) {
                settleDisk();
                if ((round + k) % 2 == 0) {
                    const std::uint64_t before = diskUse({ launches.root() });
                    const auto bytesBefore = bytesWritten();
                    kestraneSeconds.push_back(secondsOf([&] { launches.take(); }));
                    const auto bytesAfter = bytesWritten();
                    writesCounted = writesCounted && bytesBefore && bytesAfter && *bytesAfter > *bytesBefore;
                    written.push_back(bytesBefore && bytesAfter ? double(*bytesAfter - *bytesBefore) : 0);
                    growth.push_back(double(diskUse({ launches.root() }) - before));
                    // The least this launch can add: the bytes that were changed plus the lists of
                    // the copy just made. The ratios of the byte rows are taken against the median
                    // of these sums.
                    reference.push_back(double(changedBytes + LaunchCopies::listBytes(launches.copies().back())));
                } else {
                    const fs::path next = snapshot(snapshotCount + 1);
                    const std::uint64_t before = diskUse({ snapshots });
                    // A child's write_bytes join this process's own once it is reaped (and the shell
                    // reaps rsync's): read around the run, as for the launch copy.
                    const auto bytesBefore = bytesWritten();
                    rsyncSeconds.push_back(secondsOf([&] {
                        // Write times to the nanosecond: by whole seconds, a file changed within the
                        // second of the last snapshot would be linked, not copied.
                        run("rsync -a --modify-window=-1 --link-dest=" + quoted(fs::absolute(snapshot(snapshotCount)))
                            + " " + quoted(save) + "/ " + quoted(next) + " && sync -f " + quoted(next));
                    }));
                    const auto bytesAfter = bytesWritten();
                    rsyncWritten.push_back(bytesBefore && bytesAfter ? double(*bytesAfter - *bytesBefore) : 0);
                    rsyncGrowth.push_back(double(diskUse({ snapshots }) - before));
                    // Raised after the readings, so that `snapshotCount` names the snapshot to
                    // link from while rsync runs and the finished one afterwards.
                    ++snapshotCount;
                }
            }
        }
        const auto [shared, files] = sharedFiles(snapshot(snapshotCount - 1), snapshot(snapshotCount));
        if (shared < files - changed) {
            std::fprintf(
                stderr, "rsync --link-dest linked %d of %d files: the reference is no link snapshot\n", shared, files);
            std::exit(1);
        }
        if (const int stale = staleLinks(snapshot(snapshotCount - 1), snapshot(snapshotCount), save)) {
            std::fprintf(stderr, "rsync --link-dest linked %d changed files: the reference missed a change\n", stale);
            std::exit(1);
        }
        // Picks the same middle element as summarise, for lists of bytes as well as of seconds.
        const auto median = [](std::vector<double> values) {
            std::sort(values.begin(), values.end());
            return values[values.size() / 2];
        };
        const double ref = median(reference);
        // When the writes could not be counted the ratio is passed as 0, which printGoalRow shows
        // as a dash without a verdict, and the note sends the reader to the disk use.
        rows.push_back({ "Bytes written by one launch copy, 1 % changed (/proc/self/io write_bytes)",
            writesCounted ? megabytes(median(written)) : "not counted", "changed + lists " + megabytes(ref),
            writesCounted ? median(written) / ref : 0, 1.1,
            writesCounted ? "" : "(no block device under the scratch folder: read the row below)" });
        rows.push_back({ "Disk use added by that copy (each inode once)", megabytes(median(growth)),
            "changed + lists " + megabytes(ref), median(growth) / ref, 1.1, "" });
        // What any hard-link snapshot of the same change costs on this drive (a block per
        // folder, each linked inode dirtied): the floor for the two rows above.
        rows.push_back({ "Bytes written by `rsync -a --link-dest` of the same change (its processes' write_bytes)",
            writesCounted ? megabytes(median(rsyncWritten)) : "not counted", "changed + lists " + megabytes(ref),
            writesCounted ? median(rsyncWritten) / ref : 0, 0, "" });
        rows.push_back({ "Disk use added by that rsync snapshot (each inode once)", megabytes(median(rsyncGrowth)),
            "changed + lists " + megabytes(ref), median(rsyncGrowth) / ref, 0, "" });
        rows.push_back({ "Time of that launch copy", timeText(median(kestraneSeconds)),
            "`rsync -a --link-dest` + `sync -f` " + timeText(median(rsyncSeconds)),
            median(kestraneSeconds) / median(rsyncSeconds), 1.0, "" });
        for (const GoalRow &row : rows)
            printGoalRow(row);
        fs::remove_all(snapshots);
        fs::remove_all(launches.root());
    }

    // (b): the room a run of launches takes, 1 % changed before each.
    {
        LaunchCopies launches(save, root / "many-launches");
        std::uint64_t changedTotal = 0;
        int made = 0;
        std::string stopped;
        for (; made < size.launches; ++made) {
            // The saves change before the first launch too, so the reference grows by one change
            // for each copy taken. No copy is deleted in this part.
            changedTotal += changeFiles(save, changed, size.files);
            launches.verifyNewest();
            launches.take();
            // Far past the goal already: more launches would only fill the shared drive.
            if (const double ratio = double(diskUse({ launches.root() })) / double(saveBytes + changedTotal);
                ratio > 8 && made + 1 < size.launches) {
                // The break skips the loop's own increment, so it is done here: stopping in the
                // sixth pass, with made at 5, must report 6 launches.
                ++made;
                stopped = "(stopped after " + std::to_string(made) + " of " + std::to_string(size.launches)
                    + " launches: already 4 times the goal)";
                break;
            }
        }
        const double use = double(diskUse({ launches.root() }));
        rows.push_back({ "Disk use after " + std::to_string(made) + " launches, 1 % changed each (each inode once)",
            megabytes(use), "saves + changed " + megabytes(double(saveBytes + changedTotal)),
            use / double(saveBytes + changedTotal), 2.0, stopped });
        printGoalRow(rows.back());
        fs::remove_all(launches.root());
    }

    // (d): the full independent copy (nothing earlier to share with) against cp -a.
    {
        const fs::path target = root / "cp-target";
        const fs::path fresh = root / "fresh-backups";
        // Optional because each round needs a new object over an emptied folder. The preparation
        // fills it before the timed work dereferences it.
        std::optional<LaunchCopies> launches;
        const std::vector<Contender> contenders = {
            { "cp -a + sync -f",
                [&] { run("cp -a " + quoted(save) + " " + quoted(target) + " && sync -f " + quoted(target)); },
                [&] { fs::remove_all(target); } },
            { "full launch copy", [&] { launches->take(); },
                [&] {
                    // Dropped before its folder is deleted and then made anew, so the launch that
                    // follows starts with no earlier copies to share with.
                    launches.reset();
                    fs::remove_all(fresh);
                    launches.emplace(save, fresh);
                } },
        };
        const auto times = interleaved(size.rounds, contenders);
        rows.push_back({ "Full independent launch copy + flush", timeText(times[1].median),
            "`cp -a` + `sync -f` " + timeText(times[0].median), times[1].median / times[0].median, 1.05, "" });
        printGoalRow(rows.back());
        launches.reset();
        fs::remove_all(fresh);
        fs::remove_all(target);
    }

    // Prints the rows a second time under a heading, as one table, after they have appeared singly
    // while the run went on.
    std::printf("\n| Figure | Kestrane | Reference | Ratio | Goal |\n|---|---|---|---|---|\n");
    for (const GoalRow &row : rows)
        printGoalRow(row);
    std::printf("Load average at the end: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
}

// Every row of the comparison table, each against its reference, in one run.
void tableFigures(const fs::path &root, const TableSize &size)
{
    const fs::path save = root / "save";
    const std::uintmax_t bytes = buildSaveTree(save, size.smallFiles, size.bigFiles, size.bigSize);
    std::printf("Comparison table (%s size): a save tree of %d small files and %d of %zu MB, %.1f MB in all; "
                "medians of %d interleaved rounds; load average at start: ",
        size.name, size.smallFiles, size.bigFiles, size.bigSize >> 20, bytes / 1048576.0, size.rounds);
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
    std::printf("| Work | Kestrane | Reference | Ratio |\n|---|---|---|---|\n");
    // The rows share the save tree built above. Ticks and link snapshots rewrite some of its files
    // at the same size, so the copy and restore rows still meet a tree of the size printed. Each
    // step removes the folders it has filled before the next begins.
    tickRows(root, size);
    refreshRows(root, size);
    linkDestRow(root, size);
    listingRows(root, size);
    copyRows(root, size);
    restoreRow(root, size);
    std::printf("\n| Work | Kestrane | Reference | Ratio |\n|---|---|---|---|\n");
    for (const TableRow &row : tableRows())
        printRow(row);
    std::printf("Load average at the end: ");
    std::fflush(stdout);
    std::system("cut -d' ' -f1-3 /proc/loadavg");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The filter compares the whole text of the line, so it must be kept the same as the message
    // the manager logs. Other lines go to stderr, away from the tables on stdout.
    kestrane::setLogSink([](const std::string &line) {
        // A tick every millisecond meets the one still running: expected here, not news.
        if (line != "Mirror refresh still in progress; tick skipped")
            std::fprintf(stderr, "%s\n", line.c_str());
    });
    bool full = false;
    CopyCostSize copyCost;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s", usage);
            return 0;
        }
        // Answers with nothing when the argument is not `name`, so the calls can be chained below.
        // On a match it also consumes the next argument by moving the loop's index.
        const auto number = [&](const char *name) -> std::optional<long long> {
            if (arg != name)
                return std::nullopt;
            char *end = nullptr;
            const long long value = i + 1 < argc ? std::strtoll(argv[i + 1], &end, 10) : 0;
            // `end` is still null when no argument follows, and points at the first character that
            // is no digit otherwise: 12x is refused because of the x, and 0 or a negative number
            // because of its value.
            if (!end || *end != '\0' || value <= 0) {
                std::fprintf(stderr, "%s takes a positive number\n%s", name, usage);
                std::exit(2);
            }
            ++i;
            return value;
        };
        if (arg == "--full")
            full = true;
        else if (const auto files = number("--files"))
            copyCost.files = int(*files);
        else if (const auto size = number("--megabytes"))
            copyCost.bytes = std::uint64_t(*size) << 20;
        else if (const auto launches = number("--launches"))
            copyCost.launches = int(*launches);
        else if (const auto rounds = number("--rounds"))
            copyCost.rounds = int(*rounds);
        else if (arg.starts_with('-')) {
            std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        } else
            positional.push_back(arg);
    }
    // The first word is taken as the scratch folder, so a mode can be given only as the second.
    // The environment variable matters here only when no mode is named.
    const std::string mode = positional.size() > 1     ? positional[1]
        : std::getenv("KESTRANE_BENCH_CHECKSUMS_ONLY") ? "details"
                                                       : "table";
    if (positional.size() > 2 || (mode != "table" && mode != "details" && mode != "settle" && mode != "copies")) {
        std::fprintf(stderr, "%s", usage);
        return 2;
    }
    const QString scratchFolder = !positional.empty() ? QString::fromStdString(positional[0]) : QDir::tempPath();
    // A relative folder is taken from the current directory. Qt replaces the six X to get a name
    // not yet in use and deletes the folder with its contents when this object is destroyed, so it
    // has to outlive the whole run.
    QTemporaryDir scratch(QDir(scratchFolder).absoluteFilePath(QStringLiteral("kestrane-bench-XXXXXX")));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot make a scratch folder in %s: %s\n", scratchFolder.toLocal8Bit().constData(),
            scratch.errorString().toLocal8Bit().constData());
        return 1;
    }
    // Absolute, so that no path given to a tool (rsync reads a relative --link-dest from
    // its destination) nor any file made here lands outside the scratch folder.
    const fs::path root = fs::absolute(scratch.path().toStdString());
    if (mode == "table") {
        tableFigures(root, full ? fullTable : quickTable);
        return 0;
    }
    if (mode == "copies") {
        copyCostFigures(root, copyCost);
        return 0;
    }
    const fs::path save = root / "save";
    const fs::path backups = root / "backups";
    const std::uintmax_t bytes = buildSaveTree(save);
    std::printf("Save-like tree: %d small files in %d folders, %d files of %zu MB, %.1f MB in all\n", smallFiles,
        4 * 25 * 3, bigFiles, bigFileSize >> 20, bytes / 1048576.0);

    constexpr int runs = 5;
    const fs::path target = backups / "target";
    fs::create_directories(backups);
    if (mode == "settle") {
        settleFigures(save, backups, runs);
        return 0;
    }
    // One untimed pass so that every contender reads the source from the page cache.
    run("cp -r " + quoted(save) + " " + quoted(target));
    fs::remove_all(target);
    // KESTRANE_BENCH_CHECKSUMS_ONLY=1: only the checksum figures, for a quick look.
    if (std::getenv("KESTRANE_BENCH_CHECKSUMS_ONLY")) {
        checksumFigures(save, backups, runs);
        return 0;
    }

    const fs::path stamped = backups / "20250101_000000_savefile";
    const fs::path mirror = backups / "current-save";
    auto fresh = [](const fs::path &path) { return [path] { fs::remove_all(path); }; };
    using kestrane::backup::FlushMode;
    // The three settings are captured by value for the closure that is returned. Each contender
    // below switches one thing at a time, so pairs of rows show what flush, space check and
    // progress cost.
    auto kestraneCopy = [&](FlushMode flush, bool checkSpace, bool progress) {
        return [&, flush, checkSpace, progress] {
            kestrane::backup::CopyOptions options;
            options.flush = flush;
            options.checkSpace = checkSpace;
            if (progress)
                options.progress = kestrane::relayProgress(&app, [](const kestrane::backup::CopyProgress &) {});
            kestrane::backup::takeTimestampedCopy(save.string(), backups.string(), "20250101_000000", options);
        };
    };
    // Flushed against flushed: the references end with the same flush of the target's drive.
    const std::string flushTarget = " && sync -f " + quoted(target);
    const std::vector<Contender> copies = {
        { "cp -a + sync -f", [&] { run("cp -a " + quoted(save) + " " + quoted(target) + flushTarget); },
            fresh(target) },
        { "rsync -a + sync -f", [&] { run("rsync -a " + quoted(save) + "/ " + quoted(target) + flushTarget); },
            fresh(target) },
        { "Kestrane timestamped copy (as shipped)", kestraneCopy(FlushMode::Platform, true, false), fresh(stamped) },
        { "Kestrane mirror, fresh (as shipped)",
            [&] { kestrane::backup::syncCurrentSave(save.string(), mirror.string()); }, fresh(mirror) },
        { "Kestrane copy, not flushed", kestraneCopy(FlushMode::None, false, false), fresh(stamped) },
        { "Kestrane copy, each file flushed (fsync)", kestraneCopy(FlushMode::PerFile, false, false), fresh(stamped) },
        { "Kestrane copy, no space check", kestraneCopy(FlushMode::Platform, false, false), fresh(stamped) },
        { "Kestrane copy, no space check, with progress", kestraneCopy(FlushMode::Platform, false, true),
            fresh(stamped) },
        { "space check alone (measure the tree, ask the drive)",
            [&] {
                // Has no preparation: it is the same measuring and asking in each round, to be
                // read beside the copies with and without the check.
                kestrane::backup::checkSpace(
                    save.string(), backups.string(), kestrane::backup::measureTree(save.string()));
            } },
    };
    std::printf("\nCopies, %d interleaved rounds (page cache warm; every contender flushes unless said;\n"
                "as shipped = %s and a space check):\n",
        runs, kestrane::fileops::canFlushVolume() ? "one volume flush" : "each file flushed");
    printTimings(copies, interleaved(runs, copies), 0);
    QCoreApplication::processEvents(); // the progress hand-overs queued meanwhile
    fs::remove_all(target);
    fs::remove_all(stamped);
    fs::remove_all(mirror);

    settleFigures(save, backups, runs);
    checksumFigures(save, backups, runs);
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
    // Unlike in tickRows, the manager made from this configuration gets no options, so it keeps
    // its own clock and length of a minute, and the stalls are those of its normal settings.
    kestrane::ConfigManager config(appFolder);
    bool loaded = false;
    auto load = [&]() -> QCoro::Task<> {
        co_await config.init();
        loaded = true;
    }();
    while (!loaded)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    kestrane::BackupManager manager(&config);

    // The first start finds no mirror, since the figures above removed theirs. Stopping between
    // the two starts lets the second run the same path again, now with a full mirror in place.
    const double startStall = longestStallMs([&] { return manager.startWatchingAndTakeFirstBackup(); });
    // A second refresh replaces a full mirror, so the removal of the old one is measured too.
    manager.stopWatching();
    const double restartStall = longestStallMs([&] { return manager.startWatchingAndTakeFirstBackup(); });
    manager.stopWatching();
    // Wrapped in a coroutine of its own because longestStallMs takes a function returning
    // QCoro::Task<>; a result of the manual backup, if there is one, is dropped.
    const double manualStall = longestStallMs([&]() -> QCoro::Task<> { co_await manager.takeManualBackup(); });
    // The same probe with no backup running: what the machine's scheduler alone costs.
    const double idleStall = longestStallMs([]() -> QCoro::Task<> {
        // The timer lives in the coroutine's frame and so lasts through the wait. Awaiting it
        // suspends without blocking, so the probe keeps turning the loop for the whole second.
        QTimer second;
        second.setSingleShot(true);
        second.start(1000);
        co_await second;
    });
    std::printf("\nLongest stall of the GUI thread's event loop (a 0 ms timer turning it):\n");
    // Printed first as the baseline: a stall close to this figure cannot be put down to the
    // backup.
    std::printf("  idle for one second, no backup          %7.2f ms\n", idleStall);
    std::printf("  launch copy + first mirror refresh      %7.2f ms\n", startStall);
    std::printf("  same, replacing a full mirror           %7.2f ms\n", restartStall);
    std::printf("  manual backup                           %7.2f ms\n", manualStall);
    return 0;
}
