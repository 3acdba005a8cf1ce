// A mirror refresh shares unchanged files with the previous mirror and copies the rest.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_store.h"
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

TEST_F(MirrorLinkTest, WithoutLinkingEveryFileIsCopiedAfresh)
{
    const auto sameBefore = identity("slot/same.dat");
    const backup::CopyReport report = backup::syncCurrentSave(save, mirror); // the first refresh of a run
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
