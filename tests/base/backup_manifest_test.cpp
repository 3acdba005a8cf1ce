// Checksum lists of backups: the xxh128sum text form, strict reading, and verification
// that finds and names every kind of damage.

#include "backup_test_support.h"

#include "base/backup_manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#ifndef _WIN32
#include <sys/mount.h>
#include <unistd.h>
#endif

using namespace kestrane;
using namespace kestrane::test;
using manifest::DamageKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Gives each test a backup folder in its own temporary root and captures the log. The checksum
// list is written beside the backup, so tests that look for stray files search root and not just
// the backup.
class BackupManifestTest : public ::testing::Test {
protected:
    TempFolder root;
    // Built from root, so it must stay declared after it: members are initialised in declaration
    // order.
    fs::path backup = root.path() / "20250101_100000_savefile";
    LogLines log;

    void makeBackup()
    {
        writeFile(backup / "career.dat", "lap times");
        // 300003 bytes, large enough that the damage cases can flip a byte at offset 123456 or cut
        // the file to 4096 bytes.
        writeFile(backup / "garage" / "car1.dat", std::string(300000, 'x') + "end");
        writeFile(backup / "garage" / "car2.dat", "tuning");
        // replays stays empty and so gets an entry of its own, "replays/". The garage folder gets
        // none, because the paths of its files already imply it.
        fs::create_directories(backup / "replays");
    }
};

} // namespace

TEST_F(BackupManifestTest, ChecksumsAreXxh3OfTheContentInXxh128sumText)
{
    // Reference values from xxh128sum 0.8.1.
    manifest::Hasher empty;
    // A hasher that was fed nothing must still give the checksum of zero bytes. The fixed text
    // also pins the hash variant and the order of the hex digits.
    EXPECT_EQ(empty.digest().hex(), "99aa06d3014798d86001c324468d497f");
    manifest::Hasher hi;
    hi.update("hi\n", 3);
    EXPECT_EQ(manifest::Checksum::fromHex(hi.digest().hex()), hi.digest());
    // Two spaces part checksum and path, and the space inside "a/b c.dat" is written as it is,
    // without quoting.
    EXPECT_EQ(manifest::format({ { "a/b c.dat", hi.digest() } }), hi.digest().hex() + "  a/b c.dat\n");

    // Pieces hash like the whole.
    manifest::Hasher pieces;
    pieces.update("h", 1);
    pieces.update("i\n", 2);
    EXPECT_EQ(pieces.digest(), hi.digest());
}

TEST_F(BackupManifestTest, TheManifestLivesBesideTheBackupNeverInIt)
{
    EXPECT_EQ(manifest::manifestPathOf(backup), root.path() / "20250101_100000_savefile.xxh128");
    // Appending an empty part leaves a trailing separator, and the last component of such a path
    // is empty. The list must still be named after the folder.
    EXPECT_EQ(manifest::manifestPathOf(backup / ""), root.path() / "20250101_100000_savefile.xxh128");
}

TEST_F(BackupManifestTest, RecordWriteReadRoundTrip)
{
    makeBackup();
    const manifest::Entries recorded = manifest::record(backup);
    // Three files plus the empty folder "replays/" make four entries.
    EXPECT_EQ(recorded.size(), 4u);
    EXPECT_TRUE(recorded.count("replays/")) << "an empty folder is part of the backup";
    manifest::write(manifest::manifestPathOf(backup), recorded);
    EXPECT_EQ(manifest::readFor(backup), recorded);
    // The temporary name used while writing must be gone once the list has its final name.
    EXPECT_FALSE(fs::exists(root.path() / "20250101_100000_savefile.xxh128.incomplete"));
    // A manifest without its backup means nothing.
    fs::remove_all(backup);
    // The list itself still lies in root here; readFor gives nothing because the folder it
    // describes is gone.
    EXPECT_EQ(manifest::readFor(backup), std::nullopt);
}

TEST_F(BackupManifestTest, BadManifestsAreRefusedWithAReason)
{
    // A well-formed checksum is 32 hex digits. The cases below are mostly built from it so that a
    // line has one defect and the refusal can be put down to that defect.
    const std::string sum(32, 'a');
    // Each reason is a fragment of the exception text, so the cases check why a list was refused
    // and not merely that it was. Rewording the messages in the parser can break them.
    const struct {
        const char *what;
        std::string text;
        const char *reason;
    } cases[] = {
        { "garbage", "this is not a checksum list\n", "damaged" },
        { "binary", std::string("\0\xff\x01\n", 4), "damaged" },
        { "cut off", sum + "  a.dat\n" + sum.substr(0, 20), "cut off" },
        { "one space", sum + " a.dat\n", "damaged" },
        { "no path", sum + "  \n", "damaged" },
        { "short checksum", sum.substr(1) + "  a.dat\n", "damaged" },
        { "not hex", std::string(32, 'g') + "  a.dat\n", "damaged" },
        { "parent", sum + "  ../outside.dat\n", "outside" },
        { "parent inside", sum + "  a/../../outside.dat\n", "outside" },
        { "absolute", sum + "  /etc/passwd\n", "outside" },
        { "empty part", sum + "  a//b.dat\n", "outside" },
        { "dot", sum + "  ./a.dat\n", "outside" },
        { "twice", sum + "  a.dat\n" + sum + "  a.dat\n", "twice" },
        { "huge", std::string(manifest::maxManifestBytes + 1, '\n'), "too large" },
#ifdef _WIN32
        { "drive", sum + "  C:/Windows/win.ini\n", "outside" },
        { "backslash", sum + "  a\\..\\..\\b\n", "outside" },
#endif
    };
    // ADD_FAILURE does not leave the loop, so one accepted list does not hide the cases after it.
    // An exception of another type is not caught here and fails the test.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            manifest::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const manifest::BadManifest &e) {
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
    // Empty text is a valid list without entries, unlike a last line that was cut off.
    EXPECT_EQ(manifest::parse("").size(), 0u);
    // A Windows line ending is accepted, and so is a space within the path.
    EXPECT_EQ(manifest::parse(sum + "  a b/c.dat\r\n").size(), 1u);
}

TEST_F(BackupManifestTest, AnUntrustedManifestIsLoggedAndNotUsed)
{
    makeBackup();
    writeFile(manifest::manifestPathOf(backup), std::string(32, 'a') + "  ../../x\n");
    // parse throws for this text, but readFor turns the refusal into an empty result and a log
    // line, so its callers need no catch.
    EXPECT_EQ(manifest::readFor(backup), std::nullopt);
    EXPECT_THAT(log.lines(), ::testing::Contains(HasSubstr("outside")));
}

TEST_F(BackupManifestTest, EveryKindOfDamageIsFoundAndNamed)
{
    // The expected damage is compared as a vector, so its order counts: findings come sorted by
    // path. For new nested empty folders just the deepest is named, and an empty folder that gains
    // a file is not missing, as it still exists.
    const struct {
        const char *what;
        std::function<void(const fs::path &)> harm;
        std::vector<manifest::Damage> expected;
    } cases[] = {
        { "intact", [](const fs::path &) {}, {} },
        { "flipped byte",
            [](const fs::path &b) {
                // The size stays 300003 bytes, so this damage shows only by hashing the content.
                std::string content = readFile(b / "garage" / "car1.dat");
                content[123456] ^= 0x01;
                writeFile(b / "garage" / "car1.dat", content);
            },
            { { "garage/car1.dat", DamageKind::Changed } } },
        { "truncated", [](const fs::path &b) { fs::resize_file(b / "garage" / "car1.dat", 4096); },
            { { "garage/car1.dat", DamageKind::Changed } } },
        { "emptied", [](const fs::path &b) { writeFile(b / "career.dat", ""); },
            { { "career.dat", DamageKind::Changed } } },
        { "missing", [](const fs::path &b) { fs::remove(b / "garage" / "car2.dat"); },
            { { "garage/car2.dat", DamageKind::Missing } } },
        { "missing folder", [](const fs::path &b) { fs::remove_all(b / "garage"); },
            { { "garage/car1.dat", DamageKind::Missing }, { "garage/car2.dat", DamageKind::Missing } } },
        { "extra", [](const fs::path &b) { writeFile(b / "garage" / "car3.dat", "new"); },
            { { "garage/car3.dat", DamageKind::Extra } } },
        { "unreadable (a folder where the file was)",
            [](const fs::path &b) {
                // One swap gives two findings: the listed file cannot be read as a file, and the
                // new empty folder is extra under its name with a trailing slash.
                fs::remove(b / "career.dat");
                fs::create_directories(b / "career.dat");
            },
            { { "career.dat", DamageKind::Unreadable }, { "career.dat/", DamageKind::Extra } } },
        { "extra empty folder", [](const fs::path &b) { fs::create_directories(b / "garage" / "new" / "newer"); },
            { { "garage/new/newer/", DamageKind::Extra } } },
        { "empty folder gone", [](const fs::path &b) { fs::remove(b / "replays"); },
            { { "replays/", DamageKind::Missing } } },
        { "empty folder filled", [](const fs::path &b) { writeFile(b / "replays" / "lap.rpl", "r"); },
            { { "replays/lap.rpl", DamageKind::Extra } } },
#ifndef _WIN32
        // A link to the same bytes is still no copy: a restore would bring back the link.
        { "file replaced by a link",
            [](const fs::path &b) {
                // The link target is relative to the folder that holds the link, so it resolves to
                // the moved file and reads the same bytes. The entry must count as changed all the
                // same.
                fs::rename(b / "career.dat", b / "replays" / "career.dat");
                fs::create_symlink("replays/career.dat", b / "career.dat");
            },
            { { "career.dat", DamageKind::Changed }, { "replays/career.dat", DamageKind::Extra } } },
        { "folder replaced by a link",
            [](const fs::path &b) {
                // The linked folder is not walked: its listed files count as missing, the link
                // itself is extra without a trailing slash, and the moved files are extra at their
                // new place.
                fs::rename(b / "garage", b / "replays" / "garage");
                fs::create_directory_symlink("replays/garage", b / "garage");
            },
            { { "garage", DamageKind::Extra }, { "garage/car1.dat", DamageKind::Missing },
                { "garage/car2.dat", DamageKind::Missing }, { "replays/garage/car1.dat", DamageKind::Extra },
                { "replays/garage/car2.dat", DamageKind::Extra } } },
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh backup, and the entries are recorded before the harm is
        // done; recorded afterwards, they would describe the damaged state as correct.
        fs::remove_all(backup);
        makeBackup();
        const manifest::Entries entries = manifest::record(backup);
        c.harm(backup);
        const manifest::VerifyReport report = manifest::verify(backup, entries);
        EXPECT_EQ(report.damage, c.expected);
        // Finding damage does not end a verification early; stopped is kept for a run halted
        // through its stop flag.
        EXPECT_FALSE(report.stopped);
    }
}

#ifndef _WIN32
TEST_F(BackupManifestTest, AFileThatCannotBeOpenedIsUnreadable)
{
    makeBackup();
    const manifest::Entries entries = manifest::record(backup);
    fs::permissions(backup / "career.dat", fs::perms::none);
    // Root can open the file whatever its permissions say, so the test first tries the open itself
    // and skips if it succeeds.
    if (std::ifstream(backup / "career.dat"))
        GTEST_SKIP() << "running as root: permissions do not keep us out";
    EXPECT_THAT(manifest::verify(backup, entries).damage,
        ElementsAre(manifest::Damage { "career.dat", DamageKind::Unreadable }));
}

// A drive that runs full while a list is written leaves no half list behind, under either name.
TEST_F(BackupManifestTest, AListThatDoesNotFitLeavesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path drive = root.path() / "small-drive";
    fs::create_directories(drive);
    if (::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "tmpfs could not be mounted here: " << std::strerror(errno);
    // Detaches the mount on every way out of the test, including a failed assertion. As a local it
    // is destroyed before the fixture's root, which can then delete its folders.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount { drive };
    manifest::Entries entries;
    // A line takes 32 digits, two spaces, a path of 15 to 18 characters and a newline. The 4000
    // lines come to about 210 kB, far more than the 64 kB drive holds.
    for (int i = 0; i < 4000; ++i)
        entries["saves/slot" + std::to_string(i) + ".dat"] = manifest::Checksum { 1, 2 };
    const fs::path list = drive / "20250101_100000_savefile.xxh128";
    EXPECT_THROW(manifest::write(list, entries), std::system_error);
    EXPECT_TRUE(fs::is_empty(drive));
}
#endif

TEST_F(BackupManifestTest, VerifyReportsProgressAndStops)
{
    makeBackup();
    const manifest::Entries entries = manifest::record(backup);
    manifest::write(manifest::manifestPathOf(backup), entries);
    const Tree before = readTree(root.path());
    std::vector<manifest::VerifyProgress> seen;
    std::atomic<bool> stop { false };
    const manifest::VerifyReport report = manifest::verify(backup, entries, &stop, [&](const auto &p) {
        // Setting the flag from within the first report shows that verify looks at it again before
        // going on to the next file.
        seen.push_back(p);
        stop = true;
    });
    EXPECT_TRUE(report.stopped);
    // No damage was found, but a check that did not read everything must not pass as intact.
    EXPECT_FALSE(report.isIntact());
    // Verifying only reads: a verify ended part way (or killed) leaves everything as it was.
    EXPECT_EQ(readTree(root.path()), before);
    EXPECT_EQ(readFile(manifest::manifestPathOf(backup)), manifest::format(entries));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].totalFiles, 3u);
    // The sizes of "lap times", car1.dat and "tuning". The empty folder adds neither a file nor
    // bytes to the totals.
    EXPECT_EQ(seen[0].totalBytes, 9u + 300003u + 6u);
    EXPECT_EQ(seen[0].files, 1u);

    stop = false;
    seen.clear();
    // Without a stop flag the run goes to its end and reports once per file, the last time with
    // all bytes done.
    const manifest::VerifyReport whole
        = manifest::verify(backup, entries, nullptr, [&](const auto &p) { seen.push_back(p); });
    EXPECT_TRUE(whole.isIntact());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back().bytes, seen.back().totalBytes);
}

TEST_F(BackupManifestTest, ACheckSaysWhatItFoundInAPlayersWords)
{
    using State = manifest::BackupCheck::State;
    makeBackup();
    EXPECT_EQ(manifest::checkBackup(backup).summary(), "No checksums");

    manifest::write(manifest::manifestPathOf(backup), manifest::record(backup));
    EXPECT_EQ(manifest::checkBackup(backup).state, State::Intact);

    fs::remove(backup / "career.dat");
    writeFile(backup / "garage" / "car2.dat", "detuned");
    const manifest::BackupCheck damaged = manifest::checkBackup(backup);
    // One file was removed and one rewritten; both count as differing, and details tells them
    // apart by path.
    EXPECT_EQ(damaged.summary(), "Damaged: 2 files differ");
    EXPECT_THAT(damaged.details(), ElementsAre("career.dat: missing", "garage/car2.dat: changed"));

    writeFile(manifest::manifestPathOf(backup), "garbage\n");
    const manifest::BackupCheck bad = manifest::checkBackup(backup);
    // An unreadable list is a state of its own: it says nothing about whether the files are
    // intact, and the summary carries the parser's reason.
    EXPECT_EQ(bad.state, State::BadList);
    EXPECT_THAT(bad.summary(), HasSubstr("damaged"));
}
