// The keep policy at work on the backup queue: what it removes after a counted copy, and
// what may go to make room for a copy that does not fit.
#include "core/backup_manager_internal.h"

#include "base/backup_delete.h"
#include "base/debug_log.h"
#include "base/disk_space.h"
#include "base/file_ops.h"
#include "core/qt_log.h"
#include "core/worker.h"

#include <QDir>
#include <QStorageInfo>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace kestrane {
namespace fs = std::filesystem;

// Gathers the dated copies of the three kinds as two parallel lists: `times[i]` and `paths[i]`
// describe the same copy, and callers index `paths` with what keepPolicyToRemove picks from
// `times`. Within each kind the order is oldest first, with `justMade`, when given, last.
PolicyCopies listPolicyCopies(const std::string &backupFolder, const std::string &justMade)
{
    struct Found {
        backup::CopyTime time;
        int sequence;
        bool last;
        std::string path;
    };
    const fs::path made = justMade.empty() ? fs::path() : fileops::fromUtf8(justMade).lexically_normal();
    PolicyCopies out;
    const backup::BackupFolder layout(backupFolder);
    const std::pair<backup::CopyKind, backup::PolicyKind> kinds[] = {
        { backup::CopyKind::Launch, backup::PolicyKind::Launch },
        { backup::CopyKind::Manual, backup::PolicyKind::Manual },
        { backup::CopyKind::BeforeRestore, backup::PolicyKind::Safety },
    };
    for (const auto &[folder, kind] : kinds) {
        std::vector<Found> found;
        // One error per kind: a folder that is missing or cannot be opened ends the loop at once,
        // and that kind adds nothing while the others are still listed.
        std::error_code error;
        const fs::path parent = fileops::fromUtf8(layout.copies(folder));
        for (fs::directory_iterator it(parent, error); !error && it != fs::directory_iterator(); it.increment(error)) {
            const std::string name = fileops::toUtf8(it->path().filename());
            const auto parsed = backup::parseBackupName(name);
            const auto time = parsed ? backup::timeFromStamp(parsed->timestamp) : std::nullopt;
            std::error_code kindError;
            // A folder whose name gives no time is left out, so the policy never gets to remove
            // what it cannot date.
            if (!time || !it->is_directory(kindError))
                continue;
            found.push_back({ { kind, *time }, parsed->sequence, !made.empty() && it->path().lexically_normal() == made,
                fileops::toUtf8(it->path()) });
        }
        // False sorts before true, so the copy just made ends its kind even if the clock was set
        // back: times 1000, 1000 and 900 (just made) keep 900 last. The sequence settles copies of
        // the same second, and the path makes any tie left repeatable.
        std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
            return std::tie(a.last, a.time.time, a.sequence, a.path)
                < std::tie(b.last, b.time.time, b.sequence, b.path);
        });
        for (Found &copy : found) {
            out.times.push_back(copy.time);
            out.paths.push_back(std::move(copy.path));
        }
    }
    return out;
}

namespace {

std::time_t nowOf(const std::string &now)
{
    return backup::timeFromStamp(now).value_or(0);
}

// What removing a copy frees: a file that another copy shares frees nothing.
std::uint64_t bytesOnlyIn(const std::string &copy)
{
    std::uint64_t bytes = 0;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(fileops::fromUtf8(copy), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        // An error of its own for each entry: one unreadable file is passed over without ending
        // the walk.
        std::error_code entryError;
        if (!it->is_regular_file(entryError) || entryError)
            continue;
        // A count of 1 means no other name holds the data. The sum can fall short: a file shared
        // by just two copies counts as nothing in both, though removing both would free it.
        if (it->hard_link_count(entryError) == 1 && !entryError)
            bytes += it->file_size(entryError);
    }
    return bytes;
}

// A failure is logged and answered with false rather than thrown, so the callers' loops go on to
// the next copy.
bool removeCopy(const backup::LockedBackupFolder &locked, const std::string &path, const char *why)
{
    try {
        backup::deleteBackup(locked, path);
        logLine(std::string(why) + path);
        return true;
    } catch (const std::exception &e) {
        logLine("Could not remove a copy the keep policy lets go (" + path + "): " + e.what());
        return false;
    }
}

} // namespace

// Runs under the caller's lock once a copy is complete; takeManualBackup skips it for an
// incomplete one, so a partial copy pushes nothing out. Returns only the paths really removed.
std::vector<std::string> applyKeepPolicy(const backup::LockedBackupFolder &locked, const backup::KeepPolicy &policy,
    const std::string &now, const std::string &justMade)
{
    const std::string &backupFolder = locked.root();
    if (policy.keepsEverything())
        return {};
    const PolicyCopies copies = listPolicyCopies(backupFolder, justMade);
    std::vector<std::string> removed;
    for (const std::size_t i : backup::keepPolicyToRemove(copies.times, nowOf(now), policy))
        if (removeCopy(locked, copies.paths[i], "Removed by the keep policy: "))
            removed.push_back(copies.paths[i]);
    return removed;
}

namespace {

// The launch copies the policy lets go as of now, or once the next launch copy is made.
std::vector<std::string> launchCopiesBeyond(
    const std::string &backupFolder, const backup::KeepPolicy &policy, const std::string &now, bool withNextLaunchCopy)
{
    // Without a launch rule no launch copy is ever let go here, so the folders need not be read.
    if (!policy.launch)
        return {};
    PolicyCopies copies = listPolicyCopies(backupFolder);
    // The next launch copy, made now and last.
    if (withNextLaunchCopy)
        copies.times.push_back({ backup::PolicyKind::Launch, nowOf(now) });
    std::vector<std::string> next;
    // The copy added above has a time but no path: with 6 copies listed it is index 6 while
    // `paths` ends at 5, so the bound must be tested before `paths` is read. Manual and safety
    // copies the policy picks are dropped here.
    for (const std::size_t i : backup::keepPolicyToRemove(copies.times, nowOf(now), policy))
        if (i < copies.paths.size() && copies.times[i].kind == backup::PolicyKind::Launch)
            next.push_back(copies.paths[i]);
    return next;
}

} // namespace

std::vector<std::string> keepPolicyNext(
    const std::string &backupFolder, const backup::KeepPolicy &policy, const std::string &now)
{
    // Only a forecast: it removes nothing, which is why a folder path is enough and no lock is
    // asked for.
    return launchCopiesBeyond(backupFolder, policy, now, true);
}

// Mirror history goes first; launch copies are touched only when it falls short. Returns what was
// removed, empty when the room cannot be made.
std::vector<std::string> makeRoomForCopy(const backup::LockedBackupFolder &locked, const backup::KeepPolicy &policy,
    const std::string &now, std::uint64_t lacking, bool forLaunchCopy)
{
    const std::string &backupFolder = locked.root();
    const std::uint64_t inHistory = backup::roomInHistory(locked);
    if (inHistory >= lacking)
        return backup::makeRoomInHistory(locked, lacking);
    // Worked out first, so that nothing goes for a copy that is refused anyway.
    std::vector<std::pair<std::string, std::uint64_t>> launch;
    std::uint64_t planned = inHistory;
    // Copies are added until the sum reaches what is lacking. With 900 lacking, 300 in history and
    // copies of 400, 0, 350 and 200, the sum goes 300, 700, 700, 1050: the first three are to go,
    // the fourth stays.
    for (const std::string &copy : launchCopiesBeyond(backupFolder, policy, now, forLaunchCopy)) {
        if (planned >= lacking)
            break;
        const std::uint64_t bytes = bytesOnlyIn(copy);
        launch.push_back({ copy, bytes });
        planned += bytes;
    }
    if (planned < lacking) {
        logLine("The mirror history and the keep policy could free " + std::to_string(planned) + " of the "
            + std::to_string(lacking) + " bytes a copy needs: nothing removed");
        return {};
    }
    std::vector<std::string> removed;
    // History alone was not enough, so all it can give is asked for, not the larger `lacking`.
    if (inHistory > 0)
        removed = backup::makeRoomInHistory(locked, inHistory);
    for (const auto &[copy, bytes] : launch)
        if (removeCopy(locked, copy, "Removed a launch copy the keep policy lets go next, to make room: "))
            removed.push_back(copy);
    return removed;
}

std::uint64_t freeRoomMargin(std::uint64_t capacity)
{
    // A twentieth of the drive, at most 5 GiB: 2 GiB on a 40 GiB drive, and the cap from 100 GiB
    // up. The shift needs the 64-bit literal, as the result does not fit an int.
    return std::min<std::uint64_t>(capacity / 20, 5ull << 30);
}

// takeManualBackup starts this without awaiting it, so the strings come by value and the manager
// by QPointer: either could be gone when the worker answers. `nextCopy` is there the size of the
// last copy with its linked files counted in full, as if the next could share nothing.
QCoro::Task<> warnBeforeTheDriveFills(QPointer<BackupManager> manager, std::string backupFolder, std::uint64_t nextCopy)
{
    struct Drive {
        QString name;
        std::uint64_t free = 0;
        std::uint64_t capacity = 0;
        bool known = false;
    };
    const Drive drive = co_await runOnWorker([backupFolder] {
        const QStorageInfo storage(fromUtf8(backupFolder));
        Drive out;
        // `known` stays false for a drive that is not ready, and the caller then says nothing
        // instead of warning of 0 bytes free.
        if (!storage.isValid() || !storage.isReady())
            return out;
        out.known = true;
        // Qt reports an unknown size as -1, which would turn into a huge unsigned number without
        // the clamp.
        out.free = std::uint64_t(std::max<qint64>(0, storage.bytesAvailable()));
        out.capacity = std::uint64_t(std::max<qint64>(0, storage.bytesTotal()));
        out.name = QDir::toNativeSeparators(storage.rootPath());
        // "D:\" becomes "D:" for the message; the size test leaves a lone "/" for the next step,
        // which drops it because it names no drive a player would know.
        if (out.name.size() > 1 && (out.name.endsWith(QLatin1Char('\\')) || out.name.endsWith(QLatin1Char('/'))))
            out.name.chop(1);
        if (out.name == QLatin1String("/"))
            out.name.clear();
        return out;
    });
    if (!manager || !drive.known)
        co_return;
    const std::uint64_t margin = freeRoomMargin(drive.capacity);
    // The first test guards the unsigned subtraction in the second, which would wrap if the copy
    // were larger than the free room. On a 200 GiB drive the margin is 5 GiB: with 12 GiB free, a
    // copy of 6 leaves 6 and is fine, one of 8 leaves 4 and warns.
    if (drive.free >= nextCopy && drive.free - nextCopy >= margin) {
        // Room again (the player freed some, or the policy did): a later shortage is news.
        manager->answerKeptProblem(driveFillingKind());
        co_return;
    }
    // The space travels with the name, so an unnamed drive leaves no double space in the sentence.
    const QString name = drive.name.isEmpty() ? QString() : drive.name + QLatin1Char(' ');
    const QString steps = QStringLiteral(
        "Free up space on it, choose what Kestrane keeps under Keep in Settings, or choose another backup folder.");
    // The second text is reached only when the copy fits, so its subtraction cannot wrap either.
    const QString message = drive.free < nextCopy
        ? QStringLiteral("The backup drive %1has no room for the next backup: it needs about %2, %3 is free. %4")
              .arg(
                  name, fromUtf8(backup::formatByteSize(nextCopy)), fromUtf8(backup::formatByteSize(drive.free)), steps)
        : QStringLiteral("The backup drive %1is nearly full: after the next backup, about %2 would be free. %3")
              .arg(name, fromUtf8(backup::formatByteSize(drive.free - nextCopy)), steps);
    // Told where the player is: the application knows whether a game runs and the window is away.
    Q_EMIT manager->driveFilling(message);
}

} // namespace kestrane
