// A mirror refresh shares unchanged files with the previous mirror and copies the rest.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/file_system.h"
#include "base/path_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;

namespace {

class MirrorLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : { "same.dat", "bigger.dat", "touched.dat", "gone.dat", "locked.dat" })
            writeFile(u8(save) / "slot" / name, std::string("content of ") + name);
        backup::syncCurrentSave(save, mirror);
    }

    std::optional<fileops::FolderId> identity(const std::string &relative) const
    {
        return fileops::folderId(u8(mirror) / u8(relative));
    }

    // Sets a file's time a little later without changing its content or size.
    static void touch(const fs::path &path)
    {
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
    }

    TempFolder root;
    std::string save = root / "Saves";
    std::string mirror = root / "Backups/current-save";
    LogLines log;
};

} // namespace

TEST_F(MirrorLinkTest, UnchangedFilesAreSharedAndEveryChangeIsCopied)
{
    struct Expect {
        const char *file;
        bool shared; // the new mirror holds the very file of the old one
    };
    const auto before = [&](const char *name) { return identity(std::string("slot/") + name); };
    const auto sameBefore = before("same.dat"), biggerBefore = before("bigger.dat"),
               touchedBefore = before("touched.dat");

    writeFile(u8(save) / "slot" / "bigger.dat", "content of bigger.dat, now longer");
    touch(u8(save) / "slot" / "touched.dat");
    fs::remove(u8(save) / "slot" / "gone.dat");
    writeFile(u8(save) / "slot" / "new.dat", "new");
    // The game rewrote the file it holds open: it cannot be linked, and not copied either.
    writeFile(u8(save) / "slot" / "locked.dat", "content the game is still writing");
    // Read before the lock: on Windows a locked file cannot be read by the test either.
    Tree expected = readTree(u8(save));
    expected["slot/locked.dat"] = "content of locked.dat";
    FileLock locked(u8(save) / "slot" / "locked.dat");
    backup::CopyOptions options = locked.options();
    options.linkUnchanged = true;
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);

    EXPECT_EQ(identity("slot/same.dat"), sameBefore);
    EXPECT_NE(identity("slot/bigger.dat"), biggerBefore);
    EXPECT_NE(identity("slot/touched.dat"), touchedBefore);
    // A file in use keeps its previous copy, and is said to be skipped.
    EXPECT_EQ(readTree(u8(mirror)), expected);
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_EQ(report.skipped[0].source, paths::join(paths::join(save, "slot"), "locked.dat"));
    EXPECT_FALSE(fs::exists(u8(mirror + ".old")));
    EXPECT_EQ(report.files, 3u); // bigger, touched, new
    EXPECT_EQ(report.bytes,
        fs::file_size(u8(save) / "slot" / "bigger.dat") + fs::file_size(u8(save) / "slot" / "touched.dat") + 3);
}

// As where the drive cannot link files.
TEST_F(MirrorLinkTest, WithoutLinkingEveryFileIsCopiedAfresh)
{
    const auto sameBefore = identity("slot/same.dat");
    backup::CopyOptions options;
    options.linkVerified = false;
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
    EXPECT_NE(identity("slot/same.dat"), sameBefore);
    EXPECT_EQ(report.linkedFiles, 0u);
    EXPECT_EQ(report.files, 5u);
}

TEST_F(MirrorLinkTest, ALinkThatFailsFallsBackToCopiesForTheRestOfTheRefresh)
{
    int attempts = 0;
    FailingFileSystem noLinks;
    noLinks.at(Operation::Link, FailingFileSystem::everyCall, [&attempts](const fs::path &, const fs::path &) {
        ++attempts;
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted), "no links here");
    });
    backup::CopyOptions options;
    options.linkUnchanged = true;
    options.files = &noLinks;
    const Tree expected = readTree(u8(save));
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
    EXPECT_EQ(attempts, 1);
    EXPECT_EQ(report.linkedFiles, 0u);
    EXPECT_EQ(report.files, 5u);
    EXPECT_TRUE(report.isComplete());
    EXPECT_EQ(readTree(u8(mirror)), expected);
    EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr("Could not link an unchanged file")));
}

// A mirror folder that cannot be renamed (Windows, a file in it open in another program) is
// refreshed in place from the complete new build.
TEST_F(MirrorLinkTest, AMirrorThatCannotBeRenamedIsRefreshedInPlace)
{
    writeFile(u8(save) / "slot" / "bigger.dat", "content of bigger.dat, now longer");
    fs::remove(u8(save) / "slot" / "gone.dat");
    writeFile(u8(save) / "new" / "n.dat", "new");
    // Only the mirror folder itself: its files and lists still move.
    FailingFileSystem heldMirror;
    heldMirror.at(Operation::Rename, FailingFileSystem::everyCall, [](const fs::path &from, const fs::path &) {
        if (from.filename() == "current-save")
            throw std::system_error(std::make_error_code(std::errc::permission_denied), "in use: " + from.string());
    });
    backup::CopyOptions options;
    options.linkUnchanged = true;
    options.files = &heldMirror;
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
    EXPECT_TRUE(report.refreshedInPlace);
    EXPECT_TRUE(report.isComplete());
    EXPECT_EQ(readTree(u8(mirror)), readTree(u8(save)));
    EXPECT_THAT(folderNames(u8(mirror).parent_path()), ::testing::ElementsAre("current-save"));
}

namespace {

// Windows with a program holding a file of the mirror: the mirror folder cannot be renamed,
// nor the held file replaced; one that is held without sharing cannot be linked or read
// either. Wine allows all of it, so the refusal comes through the file-system seam.
class HeldMirrorFileSystem : public backup::FileSystem {
public:
    HeldMirrorFileSystem(fs::path mirror, fs::path held, bool readable)
        : m_mirror(std::move(mirror))
        , m_held(std::move(held))
        , m_readable(readable)
    {
    }
    void rename(const fs::path &from, const fs::path &to) const override
    {
        if (from == m_mirror || to == m_held)
            refuse(from);
        FileSystem::rename(from, to);
    }
    void hardLink(const fs::path &existing, const fs::path &link) const override
    {
        if (!m_readable && existing == m_held)
            refuse(existing);
        FileSystem::hardLink(existing, link);
    }
    void copyFile(const fs::path &from, const fs::path &to) const override
    {
        if (!m_readable && from == m_held)
            refuse(from);
        FileSystem::copyFile(from, to);
    }
    void removeTree(const fs::path &path) const override
    {
        if (path == m_held)
            refuse(path);
        FileSystem::removeTree(path);
    }

private:
    [[noreturn]] static void refuse(const fs::path &path)
    {
#if defined(_WIN32)
        const std::error_code inUse(32, std::system_category()); // ERROR_SHARING_VIOLATION
#else
        const std::error_code inUse = std::make_error_code(std::errc::device_or_resource_busy);
#endif
        throw fs::filesystem_error("held by another program", path, inUse);
    }
    fs::path m_mirror, m_held;
    bool m_readable;
};

} // namespace

// Refreshed in place, the mirror still keeps the state it replaces in the history, and a
// file it could not replace is said to be an earlier copy: the refresh is not complete, the
// mirror is listed as lacking it, and its checksum list names what is really there.
TEST_F(MirrorLinkTest, AnInPlaceRefreshKeepsItsSnapshotAndSaysWhatItCouldNotReplace)
{
    struct Case {
        const char *name;
        const char *file; // the held one
        bool readable; // the holder shares the file for reading
    };
    int run = 0;
    for (const Case &held : { Case { "shared for reading", "locked.dat", true },
             Case { "held alone", "locked.dat", false }, Case { "gone from the saves", "gone.dat", true } }) {
        SCOPED_TRACE(held.name);
        backup::syncCurrentSave(save, mirror);
        const Tree before = readTree(u8(mirror));
        writeFile(u8(save) / "slot" / "bigger.dat", "content of bigger.dat, now longer");
        writeFile(u8(save) / "slot" / "locked.dat", "what the game wrote since");
        fs::remove(u8(save) / "slot" / "gone.dat");
        const fs::path absoluteMirror = fs::absolute(u8(mirror));
        const std::string heldKey = std::string("slot/") + held.file;
        const HeldMirrorFileSystem files(absoluteMirror, absoluteMirror / u8(heldKey), held.readable);
        backup::CopyOptions options;
        options.files = &files;
        options.linkUnchanged = true;
        options.historyName = "20250101_1" + std::to_string(run++) + "0000_savefile";
        const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);

        EXPECT_TRUE(report.refreshedInPlace);
        EXPECT_FALSE(report.isComplete());
        ASSERT_EQ(report.failed.size(), 1u);
        EXPECT_EQ(report.failed[0].source, text(u8(save) / u8(heldKey)));
        Tree expected = readTree(u8(save));
        expected[heldKey] = before.at(heldKey);
        EXPECT_EQ(readTree(u8(mirror)), expected);
        const auto missing = backup::readMissingList(mirror);
        ASSERT_TRUE(missing.has_value());
        EXPECT_THAT(missing->first, ::testing::ElementsAre(heldKey));
        EXPECT_EQ(manifest::checkBackup(u8(mirror)).state, manifest::BackupCheck::State::Intact);

        // The replaced state, in the history under its name; what could not reach it is said.
        const fs::path snapshot = u8(mirror).parent_path() / "mirror-history" / options.historyName;
        EXPECT_EQ(report.snapshot, text(snapshot));
        Tree kept = before;
        if (!held.readable)
            kept.erase(heldKey);
        EXPECT_EQ(readTree(snapshot), kept);
        EXPECT_EQ(manifest::checkBackup(snapshot).state, manifest::BackupCheck::State::Intact);
        const auto snapshotMissing = backup::readMissingList(text(snapshot));
        EXPECT_EQ(snapshotMissing.has_value(), !held.readable);
        if (snapshotMissing) {
            EXPECT_THAT(snapshotMissing->first, ::testing::ElementsAre(heldKey));
        }
        EXPECT_FALSE(fs::exists(u8(mirror + ".incomplete")));
        EXPECT_FALSE(fs::exists(u8(text(snapshot) + ".incomplete")));

        // Once the program lets go, the next refresh is complete again.
        EXPECT_TRUE(backup::syncCurrentSave(save, mirror).isComplete());
        EXPECT_FALSE(backup::readMissingList(mirror).has_value());
        writeFile(u8(save) / "slot" / "gone.dat", "content of gone.dat");
        writeFile(u8(save) / "slot" / "locked.dat", "content of locked.dat");
        writeFile(u8(save) / "slot" / "bigger.dat", "content of bigger.dat");
    }
}
