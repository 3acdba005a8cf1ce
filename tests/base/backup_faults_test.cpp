// Faults in the middle of a copy: what each kind of failure leaves behind, for a timestamped
// copy and for a mirror refresh. Earlier backups must come out byte for byte as they were.

#include "backup_test_support.h"

#include "base/backup_store.h"
#include "base/path_rules.h"
#include "base/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#ifndef _WIN32
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace kestrane;
using namespace kestrane::test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Reason = backup::BackupFailure::Reason;
using Operation = backup::FileSystem::Operation;

namespace {

// What the copier does on its N-th call, instead of copying.
struct Fault {
    // Shown in the trace of a failing check, to tell which fault was active.
    const char *name;
    std::function<void(const fs::path &from, const fs::path &save)> act; // throws, or disturbs and returns
    std::optional<Reason> failure; // the whole copy fails with this
    int failedEntries; // otherwise: entries reported with a reason of their own
    // Files that vanished before they could be copied. They are counted apart from failed entries
    // and do not make a copy incomplete.
    int goneFiles;
};

// Builds the error code a real file operation would give on this platform: a system error number
// on Windows, a std::errc value elsewhere. Each platform ignores one of the two parameters, hence
// maybe_unused.
std::error_code posixOrWin([[maybe_unused]] std::errc posix, [[maybe_unused]] int windows)
{
#ifdef _WIN32
    return std::error_code(windows, std::system_category());
#else
    return std::make_error_code(posix);
#endif
}

// The order matters: other tests pick entries by index, with 0 for drive full, 1 for device error
// and 2 for permission denied. Add new faults after these three.
std::vector<Fault> faults()
{
    return {
        { "drive full",
            [](const fs::path &from, const fs::path &) {
                throw std::system_error(posixOrWin(std::errc::no_space_on_device, 112), from.string());
            },
            Reason::OutOfSpace, 0, 0 },
        { "device error",
            [](const fs::path &from, const fs::path &) {
                throw std::system_error(posixOrWin(std::errc::io_error, 1117), from.string());
            },
            Reason::Device, 0, 0 },
        { "permission denied on one file",
            [](const fs::path &from, const fs::path &) {
                // Unlike the two faults above, this one concerns a single file, so the copy is
                // expected to go on and report one failed entry.
                throw std::system_error(posixOrWin(std::errc::permission_denied, 5), from.string());
            },
            std::nullopt, 1, 0 },
        { "file deleted by the game",
            [](const fs::path &from, const fs::path &) {
                // The file is really removed before the error is thrown, so the disk agrees with
                // the error if the copier looks again.
                fs::remove(from);
                throw std::system_error(posixOrWin(std::errc::no_such_file_or_directory, 2), from.string());
            },
            std::nullopt, 0, 1 },
#ifndef _WIN32
        // Windows refuses to rename or remove a folder while it is being listed.
        { "save folder renamed",
            [](const fs::path &, const fs::path &save) { fs::rename(save, fs::path(save.string() + " moved")); },
            Reason::SourceChanged, 0, 0 },
        { "save folder deleted", [](const fs::path &, const fs::path &save) { fs::remove_all(save); },
            Reason::SourceChanged, 0, 0 },
#endif
    };
}

class BackupFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeSlotSaves(u8(save));
        // An earlier copy and mirror, which no fault may touch.
        backup::takeTimestampedCopy(save, manual, "20250101_000000");
        backup::syncCurrentSave(save, mirror);
        writeFile(u8(save) / "slot0" / "f0.dat", "changed since the last backup");
        earlier = readTree(u8(backups));
    }

    // A copier that runs `fault` on its N-th call (the 7th: in the middle of the first walk).
    FailingFileSystem &faultyFiles(const Fault &fault, int failingCall = 7)
    {
        m_files.push_back(std::make_unique<FailingFileSystem>());
        m_files.back()->at(Operation::Copy, failingCall,
            [act = fault.act, saveFolder = u8(save)](
                const fs::path &from, const fs::path &) { act(from, saveFolder); });
        return *m_files.back();
    }
    backup::CopyOptions faultyOptions(const Fault &fault, int failingCall = 7)
    {
        backup::CopyOptions options;
        options.files = &faultyFiles(fault, failingCall);
        return options;
    }
    // Across two volumes, without faults.
    const FailingFileSystem &twoVolumes()
    {
        m_files.push_back(std::make_unique<FailingFileSystem>());
        return m_files.back()->withSeparateVolumes();
    }
    std::vector<std::unique_ptr<FailingFileSystem>> m_files;

    TempFolder root;
    std::string save = root / "Saves";
    std::string backups = root / "Backups";
    std::string manual = paths::join(backups, "manual-save");
    std::string mirror = paths::join(backups, "current-save");
    Tree earlier;
    LogLines log;
};

} // namespace

TEST_F(BackupFaultTest, EachFaultKeepsEarlierBackupsAndNeverNamesAPartialCopy)
{
    using Run = std::function<backup::CopyReport(const backup::CopyOptions &)>;
    const std::vector<std::pair<const char *, Run>> runs = {
        { "timestamped copy",
            [&](const backup::CopyOptions &o) {
                return backup::takeTimestampedCopy(save, manual, "20250101_000100", o);
            } },
        // Every file written, as where links do not work, so that the fault meets a copy.
        { "mirror refresh",
            [&](backup::CopyOptions o) {
                o.linkVerified = false;
                return backup::syncCurrentSave(save, mirror, o);
            } },
    };
    for (const Fault &fault : faults()) {
        for (const auto &[runName, run] : runs) {
            SCOPED_TRACE(std::string(fault.name) + " during a " + runName);
            fs::remove_all(u8(save + " moved"));
            fs::remove_all(u8(save));
            fs::remove_all(u8(backups));
            SetUp();

            std::optional<backup::CopyReport> report;
            std::optional<Reason> failure;
            std::string message;
            try {
                report = run(faultyOptions(fault));
            } catch (const backup::BackupFailure &e) {
                failure = e.reason();
                message = e.what();
            }
            EXPECT_EQ(failure, fault.failure) << message;
            const Tree after = readTree(u8(backups));
            for (const auto &[path, content] : earlier) {
                // The mirror is the one earlier backup that a successful refresh replaces.
                if (report && std::string(runName) == "mirror refresh" && path.rfind("current-save", 0) == 0)
                    continue;
                EXPECT_EQ(after.count(path) ? after.at(path) : "<missing>", content) << path;
            }
            for (const auto &[path, content] : after)
                EXPECT_EQ(path.find(".incomplete"), std::string::npos) << "work folder left: " << path;
            if (failure) {
                EXPECT_EQ(after, earlier);
                continue;
            }
            EXPECT_EQ(int(report->failed.size()), fault.failedEntries);
            EXPECT_EQ(int(report->gone), fault.goneFiles);
            EXPECT_EQ(report->isComplete(), fault.failedEntries == 0);
            // Everything else arrived; a file that failed keeps the mirror's previous copy.
            const Tree copy = readTree(u8(
                std::string(runName) == "mirror refresh" ? mirror : paths::join(manual, "20250101_000100_savefile")));
            const bool isMirror = std::string(runName) == "mirror refresh";
            int missing = 0, differing = 0;
            for (const auto &[path, content] : readTree(u8(save))) {
                missing += !copy.count(path);
                differing += copy.count(path) && copy.at(path) != content;
            }
            EXPECT_EQ(missing, isMirror ? 0 : fault.failedEntries);
            EXPECT_LE(differing, isMirror ? fault.failedEntries : 0);
        }
    }
}

TEST_F(BackupFaultTest, AFailedEntryIsLoggedWithItsReason)
{
    const backup::CopyReport report = backup::takeTimestampedCopy(save, manual, "20250101_000100",
        faultyOptions(faults()[2])); // permission denied
    // ASSERT, not EXPECT, because the lines below index the first entry.
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_FALSE(report.failed[0].reason.empty());
    EXPECT_THAT(log.lines(), Contains(HasSubstr("Could not copy " + report.failed[0].source + ": ")));
}

TEST_F(BackupFaultTest, AStopRequestEndsTheCopyAtTheNextFileAndLeavesNothingFinal)
{
    std::atomic<bool> stop { false };
    FailingFileSystem files;
    // The program is asked to end while the first file is copied.
    files.at(
        Operation::Copy, FailingFileSystem::everyCall, [&stop](const fs::path &, const fs::path &) { stop = true; });
    backup::CopyOptions options;
    options.stop = &stop;
    options.files = &files;
    for (auto *run : { +[](const std::string &s, const std::string &m, const std::string &,
                            const backup::CopyOptions &o) { backup::takeTimestampedCopy(s, m, "20250101_000100", o); },
             +[](const std::string &s, const std::string &, const std::string &r, const backup::CopyOptions &o) {
                 backup::syncCurrentSave(s, r, o);
             } }) {
        stop = false;
        try {
            run(save, manual, mirror, options);
            ADD_FAILURE() << "the copy ran to its end";
        } catch (const backup::BackupFailure &e) {
            EXPECT_EQ(e.reason(), Reason::Stopped);
        }
        EXPECT_EQ(readTree(u8(backups)), earlier);
    }
}

TEST_F(BackupFaultTest, ASaveFolderThatIsMissingMakesNoCopyAndTheMirrorSaysSo)
{
    fs::remove_all(u8(save));
    try {
        backup::takeTimestampedCopy(save, manual, "20250101_000100");
        ADD_FAILURE() << "no failure";
    } catch (const backup::BackupFailure &e) {
        EXPECT_EQ(e.reason(), Reason::SourceMissing);
    }
    // The mirror refresh reports a missing source where the timestamped copy throws. The check
    // after it matters most here: an absent save folder must not be mirrored as an empty one.
    EXPECT_TRUE(backup::syncCurrentSave(save, mirror).sourceMissing);
    EXPECT_EQ(readTree(u8(backups)), earlier);
}

TEST_F(BackupFaultTest, TheSpaceCheckRefusesACopyThatCannotFitBeforeWritingAnything)
{
    const backup::TreeSize size = backup::measureTree(save);
    // Counts files only; the slot folders are not included. Other tests rely on the same 15 for
    // their call numbers and progress counts.
    EXPECT_EQ(size.files, 15u);
    EXPECT_EQ(size.bytes, [&] {
        std::uint64_t total = 0;
        // readTree marks a folder with the content "<dir>", whose five characters must not be
        // added to the byte total.
        for (const auto &[path, content] : readTree(u8(save)))
            total += content == "<dir>" ? 0 : content.size();
        return total;
    }());
    // A drive larger than any real one: the check must refuse and say how much is needed.
    const backup::TreeSize huge { 1, std::uint64_t(1) << 62 };
    try {
        backup::checkSpace(save, manual, huge);
        ADD_FAILURE() << "no failure";
    } catch (const backup::BackupFailure &e) {
        EXPECT_EQ(e.reason(), Reason::OutOfSpace);
        // The message is checked in pieces because the free space between them depends on the
        // machine.
        EXPECT_THAT(e.what(), HasSubstr("The backup drive is full: "));
        EXPECT_THAT(e.what(), HasSubstr(" needed, "));
        EXPECT_THAT(e.what(), HasSubstr(" free"));
    }
    EXPECT_NO_THROW(backup::checkSpace(save, manual, backup::TreeSize { 1, 1 }));
}

TEST(ByteSize, IsShortAndPlain)
{
    // Units are steps of 1024: 300 << 20 is 314572800 bytes, exactly 300 MB. 1288490189 / 2^30 is
    // just above 1.2, so the last value shows one decimal.
    EXPECT_EQ(backup::formatByteSize(512), "512 B");
    EXPECT_EQ(backup::formatByteSize(300ull << 20), "300 MB");
    EXPECT_EQ(backup::formatByteSize(1288490189ull), "1.2 GB");
}

// Two sizes in one sentence differ in print whenever they differ at all.
TEST(ByteSize, NeededAndFreeShowEnoughDigitsToDiffer)
{
    const std::uint64_t mb = 1ull << 20;
    struct Case {
        std::uint64_t needed, free;
        const char *neededText, *freeText;
    };
    const Case cases[] = {
        { 1824522, 1772093, "1.74 MB", "1.69 MB" },
        { 1750000, 1749000, "1.669 MB", "1.668 MB" },
        { 17 * mb + mb / 3, 17 * mb + mb / 5, "17.33 MB", "17.20 MB" },
        { 300 * mb, 2 * mb, "300 MB", "2.0 MB" },
        { 5 * mb, 5 * mb, "5.0 MB", "5.0 MB" },
        { 700, 600, "700 B", "600 B" },
    };
    for (const Case &c : cases) {
        const auto [needed, free] = backup::formatByteSizesApart(c.needed, c.free);
        EXPECT_EQ(needed, c.neededText);
        EXPECT_EQ(free, c.freeText);
    }
}

TEST(ErrorKinds, EveryOsCodeIsSortedOnce)
{
    using Kind = fileops::ErrorKind;
    struct Case {
        std::error_code code;
        Kind kind;
    };
    // The kinds decide how a copy reacts, so a code in the wrong group would change what a fault
    // does. Permission denied is Other, not InUse or Device. The last row stands outside the
    // #ifdef: on Windows it is a generic code and not a system one, and must be sorted the same
    // way.
    const std::vector<Case> cases = {
#ifdef _WIN32
        { std::error_code(32, std::system_category()), Kind::InUse }, // ERROR_SHARING_VIOLATION
        { std::error_code(33, std::system_category()), Kind::InUse }, // ERROR_LOCK_VIOLATION
        { std::error_code(2, std::system_category()), Kind::Gone }, // ERROR_FILE_NOT_FOUND
        { std::error_code(112, std::system_category()), Kind::OutOfSpace }, // ERROR_DISK_FULL
        { std::error_code(39, std::system_category()), Kind::OutOfSpace }, // ERROR_HANDLE_DISK_FULL
        { std::error_code(21, std::system_category()), Kind::Device }, // ERROR_NOT_READY
        { std::error_code(5, std::system_category()), Kind::Other }, // ERROR_ACCESS_DENIED
        { std::error_code(206, std::system_category()), Kind::Other }, // ERROR_FILENAME_EXCED_RANGE
#else
        { std::make_error_code(std::errc::device_or_resource_busy), Kind::InUse },
        { std::make_error_code(std::errc::no_such_file_or_directory), Kind::Gone },
        { std::make_error_code(std::errc::no_space_on_device), Kind::OutOfSpace },
        { std::error_code(EDQUOT, std::generic_category()), Kind::OutOfSpace },
        { std::make_error_code(std::errc::io_error), Kind::Device },
        { std::make_error_code(std::errc::read_only_file_system), Kind::Device },
        { std::make_error_code(std::errc::permission_denied), Kind::Other },
        { std::make_error_code(std::errc::filename_too_long), Kind::Other },
#endif
        { std::make_error_code(std::errc::no_space_on_device), Kind::OutOfSpace },
    };
    for (const Case &c : cases)
        EXPECT_EQ(fileops::classifyError(c.code), c.kind) << c.code.message();
}

#ifdef _WIN32
// The real copy under Wine: a file held with share mode 0 is in use, not a failure.
TEST_F(BackupFaultTest, ARealSharingViolationIsInUse)
{
    // Held to the end of the test, so the file is still locked while the copy below reads the
    // saves.
    FileLock lock(u8(save) / "slot1" / "f1.dat");
    const backup::CopyReport report = backup::takeTimestampedCopy(save, manual, "20250101_000100");
    // A file in use is listed under skipped, apart from failed.
    EXPECT_EQ(report.skipped.size(), 1u);
    EXPECT_TRUE(report.failed.empty());
}
#endif

TEST_F(BackupFaultTest, RepairAfterAKillPutsTheMirrorBackAndRemovesWorkFolders)
{
    const fs::path b = u8(backups);
    // Killed between the two renames of a swap, and in the middle of three copies.
    fs::rename(b / "current-save", b / "current-save.old");
    fs::create_directories(b / "current-save.incomplete" / "half");
    fs::create_directories(b / "manual-save" / "20250101_000200_savefile.incomplete" / "slot0");
    fs::create_directories(b / "first-boot" / "20250101_000300_savefile.incomplete");
    fs::create_directories(b / "before-restore" / "20250101_000400_savefile.incomplete");

    {
        backup::repairBackupFolder(lockedFolder(backups));
    }
    Tree expected = earlier;
    expected["first-boot"] = expected["before-restore"] = "<dir>";
    Tree after = readTree(b);
    after.erase(std::string(backup::lockFileName));
    EXPECT_EQ(after, expected);
}

TEST_F(BackupFaultTest, TheBackupFolderLockIsExclusiveAndTakenOverFromADeadProgram)
{
    {
        const backup::LockedBackupFolder held = lockedFolder(backups);
        try {
            backup::lockBackupFolder(backup::BackupFolder(backups), std::chrono::milliseconds(200));
            ADD_FAILURE() << "taken twice";
        } catch (const backup::BackupFailure &e) {
            EXPECT_EQ(e.reason(), Reason::FolderBusy);
            EXPECT_STREQ(e.what(), "Another Kestrane is backing up into this folder");
        }
    }
    // The lock file itself stays; only a holder that lives blocks.
    EXPECT_NO_THROW(backup::lockBackupFolder(backup::BackupFolder(backups), std::chrono::milliseconds(0)));
    ChildProcess holder("backup_lock_helper", { "hold", backups });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool blocked = false;
    while (!blocked && std::chrono::steady_clock::now() < deadline) {
        try {
            backup::lockBackupFolder(backup::BackupFolder(backups), std::chrono::milliseconds(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } catch (const backup::BackupFailure &) {
            blocked = true;
        }
    }
    ASSERT_TRUE(blocked) << "the child never took the lock";
    holder.kill();
    EXPECT_NO_THROW(backup::lockBackupFolder(backup::BackupFolder(backups), std::chrono::seconds(5)));
}

#ifndef _WIN32
// Two accounts of one PC backing up into one folder (a shared drive) take the lock in turn:
// a lock file the one made, even under a strict umask, never makes the other's copies fail,
// and it still keeps the two apart.
TEST_F(BackupFaultTest, TwoAccountsTakeTheBackupFolderLockInTurn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a second account needs root (useradd, runuser)";
    const std::string user = "kt-lock-" + std::to_string(::getpid());
    if (std::system(("useradd -M -N -s /bin/sh " + user + " >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "useradd could not make a second account";
    struct RemoveUser {
        std::string name;
        ~RemoveUser() { (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
    } removeUser { user };
    const std::string other = "runuser -u " + user + " -- " KESTRANE_TEST_HELPER_DIR "/backup_lock_helper try '"
        + backups + "' >/dev/null 2>&1";
    auto otherAccountTakesIt = [&] {
        const int status = std::system(other.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    const fs::path lockFile = u8(backups) / backup::lockFileName;
    fs::remove(lockFile);
    const mode_t previous = ::umask(077);
    std::optional<backup::LockedBackupFolder> held = lockedFolder(backups);
    ::umask(previous);
    EXPECT_EQ(otherAccountTakesIt(), 3) << "the lock did not keep the other account out";
    held.reset();
    EXPECT_EQ(otherAccountTakesIt(), 0) << "the other account could not take a free lock";
}
#endif

// Two programs backing up into one folder at once, with the same timestamps so that each
// would find the other's work folder: every copy is finished, whole and a folder of its own.
TEST_F(BackupFaultTest, TwoProgramsOnOneBackupFolderNeverRemoveEachOthersWork)
{
    // A hundred extra files make each copy last longer, so the two programs are more likely to
    // overlap.
    for (int i = 0; i < 100; ++i)
        writeFile(u8(save) / "bulk" / ("f" + std::to_string(i)), std::string(3000, char('a' + i % 26)));
    const Tree source = readTree(u8(save));
    {
        ChildProcess first("backup_lock_helper", { "copy", save, backups, "5" });
        ChildProcess second("backup_lock_helper", { "copy", save, backups, "5" });
        EXPECT_EQ(first.wait(), 0);
        EXPECT_EQ(second.wait(), 0);
    }
    int finished = 0;
    for (const std::string &name : folderNames(u8(manual))) {
        // A leftover work folder has no finished name and would fail here.
        ASSERT_TRUE(backup::isFinishedBackupName(name)) << name;
        // The copy made in SetUp is older than the bulk files, so it cannot equal the present
        // saves.
        if (name == "20250101_000000_savefile")
            continue;
        ++finished;
        EXPECT_EQ(readTree(u8(manual) / name), source) << name;
    }
    // Two programs with five copies each. Fewer would mean that one program overwrote or removed a
    // copy of the other.
    EXPECT_EQ(finished, 10);
    EXPECT_EQ(readTree(u8(mirror)), source);
}

#ifndef _WIN32
// A real, small file system that fills up: the space check refuses first; without it the
// drive runs full mid-copy, and either way nothing earlier is lost.
TEST_F(BackupFaultTest, ARealFullDriveStopsTheCopyAndKeepsEveryEarlierBackup)
{
    // Skipped without root, since the mount call would be refused.
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path drive = root.path() / "small-drive";
    fs::create_directories(drive);
    if (::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=2m") != 0)
        GTEST_SKIP() << "tmpfs could not be mounted here: " << std::strerror(errno);
    // Unmounts on every way out of the test. It is a local variable, so it runs before the
    // fixture's temporary folder, which contains the mount point, is destroyed. MNT_DETACH lets
    // the unmount succeed even if something on the drive is still open.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount { drive };

    const std::string smallBackups = text(drive / "Backups");
    const std::string smallManual = paths::join(smallBackups, "manual-save");
    const std::string smallMirror = paths::join(smallBackups, "current-save");
    // These two must succeed, so they are made while the saves are still small enough for the
    // drive.
    backup::takeTimestampedCopy(save, smallManual, "20250101_000000");
    backup::syncCurrentSave(save, smallMirror);
    const Tree earlierOnDrive = readTree(drive);
    // The saves grow past the drive's size.
    for (int i = 0; i < 12; ++i)
        writeFile(u8(save) / "grown" / ("g" + std::to_string(i)), std::string(200 << 10, 'g'));

    // Twelve files of 200 KiB add 2400 KiB to the saves, more than the 2048 KiB of the whole
    // drive, so no copy can fit whatever else lies on it.
    for (bool checkFirst : { true, false }) {
        SCOPED_TRACE(checkFirst ? "space checked first" : "drive fills during the copy");
        backup::CopyOptions options;
        // With the check off, the copy starts and the error comes from the file system itself in
        // the middle of writing. Both ways must end in the same reason.
        options.checkSpace = checkFirst;
        for (int run = 0; run < 2; ++run) {
            try {
                if (run == 0)
                    backup::takeTimestampedCopy(save, smallManual, "20250101_000100", options);
                else
                    backup::syncCurrentSave(save, smallMirror, options);
                ADD_FAILURE() << "a copy larger than the drive succeeded";
            } catch (const backup::BackupFailure &e) {
                EXPECT_EQ(e.reason(), Reason::OutOfSpace) << e.what();
                if (checkFirst) {
                    // The amount needed is expected only from the check made in advance.
                    EXPECT_THAT(e.what(), HasSubstr(" needed, "));
                }
            }
            // Read after each run, as a work folder left behind would also take space from the
            // next one.
            EXPECT_EQ(readTree(drive), earlierOnDrive);
        }
    }
}
#endif

// A restore on one volume copies once (the backup, beside the saves); across volumes it
// first copies the saves into a safety copy (15 files). A fault in any copy leaves the
// saves as they were and nothing half-made anywhere.
TEST_F(BackupFaultTest, ARestoreThatFailsLeavesTheSavesAsTheyWere)
{
    const std::string backupCopy = paths::join(manual, "20250101_000000_savefile");
    const Tree savesBefore = readTree(u8(save));
    const std::vector<Fault> all = faults();
    struct Way {
        bool acrossVolumes;
        int failingCall;
        const char *name;
    };
    for (const Way &way : { Way { false, 7, "by rename" }, Way { true, 7, "across volumes, in the safety copy" },
             Way { true, 22, "across volumes, in the staging" } }) {
        for (int index : { 0, 1, 2 }) { // drive full, device error, permission denied
            const Fault &fault = all[std::size_t(index)];
            SCOPED_TRACE(std::string(fault.name) + ", " + way.name);
            LockedRestore request { backupCopy, save, backups,
                "2025010" + std::to_string(way.failingCall % 10) + "_00000" + std::to_string(index) };
            FailingFileSystem &files = faultyFiles(fault, way.failingCall);
            if (way.acrossVolumes)
                files.withSeparateVolumes();
            request.files = &files;
            EXPECT_THROW(restoreBackup(request), backup::BackupFailure);
            EXPECT_TRUE(readTree(u8(save)) == savesBefore);
            // A safety copy that was finished before the fault is a good copy of the saves.
            for (const std::string &name : folderNames(u8(backups) / "before-restore")) {
                EXPECT_TRUE(backup::isFinishedBackupName(name)) << name;
                EXPECT_TRUE(readTree(u8(backups) / "before-restore" / name) == savesBefore) << name;
            }
            EXPECT_THAT(folderNames(root.path()), ElementsAre("Backups", "Saves"));
        }
    }
}

// Both ways end in the same place: the saves are the backup, the old saves its safety copy.
TEST_F(BackupFaultTest, ARestoreByRenameAndOneAcrossVolumesGiveTheSameResult)
{
    const std::string backupCopy = paths::join(manual, "20250101_000000_savefile");
    const Tree backupTree = readTree(u8(backupCopy));
    int second = 0;
    for (bool across : { false, true }) {
        SCOPED_TRACE(across ? "across volumes" : "by rename");
        writeFile(u8(save) / "slot2" / "new.dat", across ? "across" : "rename");
        const Tree savesBefore = readTree(u8(save));
        const fs::path inode = u8(save) / "slot2" / "new.dat";
        const auto identityBefore = fileops::folderId(inode);
        LockedRestore request { backupCopy, save, backups, "20250102_00000" + std::to_string(second++) };
        if (across)
            request.files = &twoVolumes();
        const RestoreResult result = restoreBackup(request);
        EXPECT_TRUE(readTree(u8(save)) == backupTree);
        EXPECT_TRUE(readTree(u8(result.safetyCopy)) == savesBefore);
        // By rename the safety copy is the very folder the saves were, not a copy of it.
        EXPECT_EQ(fileops::folderId(u8(result.safetyCopy) / "slot2" / "new.dat") == identityBefore, !across);
        EXPECT_THAT(folderNames(root.path()), ElementsAre("Backups", "Saves"));
    }
}

TEST_F(BackupFaultTest, ARestoreOfSavesHoldingALinkToThemselvesEnds)
{
    std::error_code error;
    createLink(u8(save), u8(save) / "x", true, error);
    if (error)
        GTEST_SKIP() << "folder links are not available here: " << error.message();
    Tree withoutLink = readTree(u8(save));
    for (auto it = withoutLink.begin(); it != withoutLink.end();)
        it = it->first == "x" || it->first.rfind("x/", 0) == 0 ? withoutLink.erase(it) : std::next(it);

    // The copying way walks the saves, and so could follow the link forever.
    LockedRestore request { paths::join(manual, "20250101_000000_savefile"), save, backups, "20250102_000000" };
    request.files = &twoVolumes();
    restoreBackup(request);
    EXPECT_EQ(readTree(u8(backups) / "before-restore" / "20250102_000000_savefile"), withoutLink);
    EXPECT_EQ(readTree(u8(save)), readTree(u8(manual) / "20250101_000000_savefile"));
}

TEST_F(BackupFaultTest, ProgressCountsUpToTheMeasuredTotals)
{
    std::vector<backup::CopyProgress> seen;
    backup::CopyOptions options;
    options.progress = [&seen](const backup::CopyProgress &p) { seen.push_back(p); };
    const backup::CopyReport report = backup::takeTimestampedCopy(save, manual, "20250101_000100", options);
    // One report for each of the 15 files. ASSERT is needed because back() on an empty vector is
    // undefined.
    ASSERT_EQ(seen.size(), 15u);
    EXPECT_EQ(seen.back().files, seen.back().totalFiles);
    EXPECT_EQ(seen.back().bytes, seen.back().totalBytes);
    EXPECT_EQ(seen.back().bytes, report.bytes);
    // Strictly rising bytes hold only as long as no save file is empty; an empty one would repeat
    // the previous value.
    for (std::size_t i = 1; i < seen.size(); ++i)
        EXPECT_GT(seen[i].bytes, seen[i - 1].bytes);
}

TEST_F(BackupFaultTest, ARestoreReportsItsProgressUpToTheBackupsTotals)
{
    std::vector<backup::CopyProgress> seen;
    LockedRestore request { paths::join(manual, "20250101_000000_savefile"), save, backups, "20250102_000000" };
    request.progress = [&seen](const backup::CopyProgress &p) { seen.push_back(p); };
    restoreBackup(request);
    ASSERT_EQ(seen.size(), 15u); // by rename: the backup is copied once
    EXPECT_EQ(seen.back().files, seen.back().totalFiles);
    EXPECT_EQ(seen.back().bytes, seen.back().totalBytes);
}
