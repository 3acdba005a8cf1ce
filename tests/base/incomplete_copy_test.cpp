// A copy that lacks entries of the saves says so beside itself, for as long as it exists.

#include "backup_test_support.h"
#include "support/failing_file_system.h"

#include "base/backup_catalog.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/path_rules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

using namespace kestrane;
using namespace kestrane::test;
using Operation = backup::FileSystem::Operation;
using ::testing::UnorderedElementsAre;

namespace {

// Copies every file of the saves but those named: "busy" ones as in use, "denied" ones
// without permission. Copies from the last mirror always work. A temporary: its options hold
// for the call they are passed to.
struct Failing {
    Failing(const std::string &save, std::vector<std::string> busy, std::vector<std::string> denied)
    {
        files.at(Operation::Copy, FailingFileSystem::everyCall,
            [save, busy, denied](const fs::path &from, const fs::path &) {
                const fs::path inSaves = fs::absolute(from).lexically_relative(fs::absolute(u8(save)));
                const std::string name = !inSaves.empty() && *inSaves.begin() != ".." ? text(from.filename()) : "";
                if (std::find(busy.begin(), busy.end(), name) != busy.end())
                    throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy), "busy");
                if (std::find(denied.begin(), denied.end(), name) != denied.end())
                    throw std::system_error(std::make_error_code(std::errc::permission_denied), "denied");
            });
        options.files = &files;
    }
    FailingFileSystem files;
    backup::CopyOptions options;
};

// The game writes on while every file is copied (when given its save folder): no pass over
// the saves ever holds still.
class ChurningFileSystem : public FailingFileSystem {
public:
    explicit ChurningFileSystem(std::string save)
        : m_save(std::move(save))
    {
    }
    void copyFile(const fs::path &from, const fs::path &to) const override
    {
        FailingFileSystem::copyFile(from, to);
        churn();
    }
    void copyFileHashing(const fs::path &from, const fs::path &to, manifest::Hasher &hasher) const override
    {
        FailingFileSystem::copyFileHashing(from, to, hasher);
        churn();
    }

private:
    void churn() const
    {
        if (!m_save.empty())
            writeFile(u8(m_save) / "churn.dat", readFile(u8(m_save) / "churn.dat") + "+");
    }
    std::string m_save;
};

} // namespace

TEST(IncompleteCopy, ATimestampedCopyThatLacksFilesIsListedAsIncomplete)
{
    struct Case {
        std::vector<std::string> busy, denied;
        std::uint64_t missing;
    };
    const Case cases[] = {
        { {}, {}, 0 },
        { {}, { "b.dat" }, 1 },
        { { "a.dat" }, { "b.dat", "c.dat" }, 3 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.missing);
        TempFolder root;
        const std::string save = root / "Saves", backups = root / "Backups";
        writeFile(u8(save) / "a.dat", "alpha");
        writeFile(u8(save) / "career" / "b.dat", "bravo");
        writeFile(u8(save) / "career" / "c.dat", "charlie");
        const backup::CopyReport report = backup::takeTimestampedCopy(
            save, paths::join(backups, "manual-save"), "20250101_000000", Failing(save, c.busy, c.denied).options);

        const std::vector<BackupEntry> listed = listBackupNames(backups);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].missingCount, c.missing);
        const auto list = backup::readMissingList(report.folder);
        EXPECT_EQ(list.has_value(), c.missing > 0);
        if (c.missing == 3) {
            EXPECT_THAT(listed[0].missing, UnorderedElementsAre("a.dat", "career/b.dat", "career/c.dat"));
        }
        // The list sits beside the copy, never in it (a restore would bring it into the saves).
        EXPECT_EQ(readTree(u8(report.folder)).count("a.dat"), c.busy.empty() ? 1u : 0u);
        for (const auto &[path, content] : readTree(u8(report.folder)))
            EXPECT_EQ(path.find("missing"), std::string::npos) << path;
    }
}

TEST(IncompleteCopy, AMirrorIsIncompleteOnlyWhileItHasNoCopyOfAFile)
{
    TempFolder root;
    const std::string save = root / "Saves", backups = root / "Backups";
    const std::string mirror = paths::join(backups, "current-save");
    writeFile(u8(save) / "a.dat", "alpha");
    writeFile(u8(save) / "new.dat", "new");
    auto missingOfMirror = [&] {
        for (const BackupEntry &entry : listBackupNames(backups))
            if (entry.kind == BackupKind::Mirror)
                return entry.missingCount;
        return std::uint64_t(99);
    };

    // A file the mirror never had a copy of is missing from it.
    backup::syncCurrentSave(save, mirror, Failing(save, {}, { "new.dat" }).options);
    EXPECT_EQ(missingOfMirror(), 1u);
    // Once copied, the mirror is whole again.
    backup::syncCurrentSave(save, mirror);
    EXPECT_EQ(missingOfMirror(), 0u);
    // A file in use elsewhere that keeps its previous copy is not missing.
    writeFile(u8(save) / "new.dat", "newer");
    backup::syncCurrentSave(save, mirror, Failing(save, { "new.dat" }, {}).options);
    EXPECT_EQ(missingOfMirror(), 0u);
    EXPECT_EQ(readFile(u8(mirror) / "new.dat"), "new");
    // Any other failure keeps the earlier copy as well, but such a mirror is no good backup:
    // the file is listed as an earlier copy, so that after a restart the mirror is not taken
    // for the newest backup.
    backup::syncCurrentSave(save, mirror, Failing(save, {}, { "new.dat" }).options);
    EXPECT_EQ(readFile(u8(mirror) / "new.dat"), "new");
    EXPECT_EQ(missingOfMirror(), 1u);
    for (const BackupEntry &entry : listBackupNames(backups)) {
        if (entry.kind == BackupKind::Mirror) {
            EXPECT_TRUE(entry.uncounted);
        }
    }
    EXPECT_NE(readFile(fs::path(u8(mirror).string() + ".missing.txt")).find("new.dat\t"), std::string::npos);
    EXPECT_NE(readFile(fs::path(u8(mirror).string() + ".missing.txt")).find("the mirror still holds an earlier copy"),
        std::string::npos);
}

// A list whose copy never got its name (a kill between the two) or was deleted, and a list
// half written when the drive ran full, are cleared by the repair; a list beside its copy stays.
TEST(IncompleteCopy, AListWithoutItsCopyIsALeftover)
{
    TempFolder root;
    const std::string backups = root / "Backups";
    const fs::path manual = u8(backups) / "manual-save";
    writeFile(manual / "20250101_000000_savefile.missing.txt", "a.dat\tbusy\n");
    writeFile(manual / "20250101_000000_savefile.xxh128", std::string(32, 'a') + "  a.dat\n");
    writeFile(manual / "20250101_000001_savefile.missing.txt", "a.dat\tbusy\n");
    writeFile(manual / "20250101_000001_savefile.xxh128", std::string(32, 'a') + "  b.dat\n");
    writeFile(manual / "20250101_000001_savefile" / "b.dat", "kept");
    for (const char *name : { "20250101_000001_savefile.xxh128.incomplete",
             "20250101_000001_savefile.missing.txt.incomplete", "20250101_000002_savefile.xxh128.incomplete" })
        writeFile(manual / name, std::string(32, 'a'));
    writeFile(u8(backups) / "mirror-history" / "20250101_000003_savefile.xxh128.incomplete", "aaaa");
    writeFile(u8(backups) / "current-save" / "b.dat", "mirror");
    writeFile(u8(backups) / "current-save.xxh128", std::string(32, 'a') + "  b.dat\n");
    writeFile(u8(backups) / "current-save.xxh128.incomplete", "aaaa");
    writeFile(u8(backups) / "current-save.missing.txt.incomplete", "b.dat");
    backup::repairBackupFolder(lockedFolder(backups));
    // The listings show a list beside its backup as part of it: the kept ones are asked by name.
    EXPECT_EQ(folderNames(manual),
        (std::vector<std::string> { "20250101_000001_savefile", "20250101_000001_savefile.missing.txt" }));
    EXPECT_TRUE(fs::exists(manual / "20250101_000001_savefile.xxh128"));
    EXPECT_EQ(folderNames(u8(backups) / "mirror-history"), std::vector<std::string> {});
    EXPECT_EQ(folderNames(u8(backups)), (std::vector<std::string> { "current-save", "manual-save", "mirror-history" }));
    EXPECT_TRUE(fs::exists(u8(backups) / "current-save.xxh128"));
}

// Every mark of incompleteness follows its copy into the history, a mirror of saves that
// never settled is marked, and where no history keeps the replaced mirror (a drive without
// links) a mirror that is not good never replaces the last good one unkept.
TEST(IncompleteCopy, EveryMarkFollowsItsCopyAndTheLastGoodMirrorIsKept)
{
    enum class Fault { None, Denied, Churning };
    struct Case {
        const char *name;
        Fault before; // what went wrong when the replaced mirror was made
        Fault now; // and in the refresh that replaces it
        bool links; // the drive links files: the history keeps the replaced mirror by name
        bool kept; // the replaced mirror is in the history afterwards
        std::vector<std::string> snapshotLacks, mirrorLacks;
    };
    const Case cases[] = {
        { "a mirror that lacks a file, kept by name", Fault::Denied, Fault::None, true, true, { "new.dat" }, {} },
        { "a mirror that never settled, kept by name", Fault::Churning, Fault::None, true, true, { "churn.dat" }, {} },
        { "a good mirror replaced by one that lacks a file, no links", Fault::None, Fault::Denied, false, true, {},
            { "new.dat" } },
        { "a good mirror replaced by one that never settled, no links", Fault::None, Fault::Churning, false, true, {},
            { "churn.dat" } },
        { "a good mirror replaced by a good one, no links", Fault::None, Fault::None, false, false, {}, {} },
        { "an incomplete mirror replaced by another, no links", Fault::Denied, Fault::Denied, false, false, {},
            { "new.dat" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const std::string save = root / "Saves", backups = root / "Backups";
        const std::string mirror = paths::join(backups, "current-save");
        writeFile(u8(save) / "a.dat", "alpha");
        // A file is missing only where no earlier copy of it stands in: new to the saves.
        if (c.before == Fault::Denied)
            writeFile(u8(save) / "new.dat", "new");
        writeFile(u8(save) / "churn.dat", "churn");
        // The file system of a refresh with `fault`; `noLinks`: the drive refuses every link.
        auto filesFor = [&](Fault fault, bool noLinks) {
            auto files = std::make_unique<ChurningFileSystem>(fault == Fault::Churning ? save : "");
            if (fault == Fault::Denied)
                files->at(
                    Operation::Copy, FailingFileSystem::everyCall, [save](const fs::path &from, const fs::path &) {
                        // Copies from the last mirror always work.
                        const fs::path inSaves = fs::absolute(from).lexically_relative(fs::absolute(u8(save)));
                        if (!inSaves.empty() && *inSaves.begin() != ".." && from.filename() == "new.dat")
                            throw std::system_error(std::make_error_code(std::errc::permission_denied), "denied");
                    });
            if (noLinks)
                files->at(Operation::Link, FailingFileSystem::everyCall,
                    std::make_error_code(std::errc::operation_not_permitted));
            return files;
        };
        const auto beforeFiles = filesFor(c.before, false);
        backup::CopyOptions beforeOptions;
        beforeOptions.files = beforeFiles.get();
        backup::syncCurrentSave(save, mirror, beforeOptions);
        const Tree before = readTree(u8(mirror));
        writeFile(u8(save) / "a.dat", "alpha, changed");
        writeFile(u8(save) / "new.dat", "new");

        const auto nowFiles = filesFor(c.now, !c.links);
        backup::CopyOptions options;
        options.files = nowFiles.get();
        options.linkUnchanged = true;
        if (c.links)
            options.historyName = "20250101_100000_savefile";
        const backup::CopyReport report = backup::syncCurrentSave(save, mirror, options);
        EXPECT_EQ(report.isComplete(), c.mirrorLacks.empty());

        std::vector<BackupEntry> history;
        std::optional<BackupEntry> current;
        for (const BackupEntry &entry : listBackups(backups)) {
            if (entry.kind == BackupKind::History)
                history.push_back(entry);
            if (entry.kind == BackupKind::Mirror)
                current = entry;
        }
        ASSERT_EQ(history.size(), c.kept ? 1u : 0u);
        ASSERT_TRUE(current);
        EXPECT_EQ(current->missing, c.mirrorLacks);
        EXPECT_EQ(current->missingCount, c.mirrorLacks.size());
        if (c.kept) {
            EXPECT_EQ(report.snapshot, history[0].path);
            EXPECT_EQ(readTree(u8(history[0].path)), before);
            // Listed as lacking what it lacks, as a restore of it says; what it holds verifies.
            EXPECT_EQ(history[0].missing, c.snapshotLacks);
            EXPECT_EQ(history[0].missingCount, c.snapshotLacks.size());
            EXPECT_EQ(manifest::checkBackup(u8(history[0].path)).state, manifest::BackupCheck::State::Intact);
        }
    }
}
