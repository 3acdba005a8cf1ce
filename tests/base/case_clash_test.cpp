// Save files whose names differ only in case (a case-sensitive save drive) meet on a backup
// drive that ignores case (exFAT, NTFS by default): one must never silently take the other's
// place, and the copy is not counted complete.

#include "backup_test_support.h"

#include "base/backup_manifest.h"
#include "base/backup_records.h"
#include "base/backup_store.h"
#include "base/file_system.h"
#include "base/path_rules.h"
#include "base/restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace kestrane;
using namespace kestrane::test;
using ::testing::HasSubstr;

namespace {

// As a drive folds: ASCII, and (as one example beyond it, which no fold of the copy's own knows)
// "É" to "é".
std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t at = text.find("\xC3\x89"); at != std::string::npos; at = text.find("\xC3\x89", at))
        text[at + 1] = '\xA9';
    return text;
}

// A plain folder that answers as a drive that ignores case would: a name is there when an
// entry of the folder has it apart from case.
class CaseBlindFiles : public backup::FileSystem {
public:
    std::optional<std::string> otherSpelling(const fs::path &path) const override
    {
        std::error_code error;
        const std::string name = text(path.filename());
        std::optional<std::string> other;
        for (fs::directory_iterator it(path.parent_path(), error); !error && it != fs::directory_iterator();
             it.increment(error)) {
            const std::string entry = text(it->path().filename());
            if (entry == name)
                return std::nullopt;
            if (lower(entry) == lower(name))
                other = entry;
        }
        return other;
    }
};

struct Case {
    const char *what;
    std::map<std::string, std::string> saves; // relative path -> content
    std::size_t refused; // entries the copy cannot hold beside another
};

const Case cases[] = {
    { "two files", { { "Car.dat", "one" }, { "car.dat", "two" }, { "other.dat", "x" } }, 1 },
    { "three spellings", { { "SAVE.DAT", "a" }, { "Save.dat", "bb" }, { "save.dat", "ccc" } }, 2 },
    // Two folders would merge into one: the second is refused whole, not mixed into the first.
    { "two folders", { { "Garage/a.dat", "g1" }, { "garage/a.dat", "g2" }, { "garage/b.dat", "g3" } }, 1 },
    { "no twins", { { "a.dat", "a" }, { "B.dat", "b" }, { "sub/C.dat", "c" } }, 0 },
    { "twins beyond ASCII", { { "\xC3\x89t\xC3\xA9.dat", "one" }, { "\xC3\xA9t\xC3\xA9.dat", "two" } }, 1 },
};

void writeSaves(const fs::path &save, const Case &c, const std::string &version)
{
    for (const auto &[path, content] : c.saves)
        writeFile(save / u8(path), content + version);
}

// What a copy that met the twins must be: not complete, each refused entry named (in the
// report and beside the copy), and what it holds exactly the saves of the same names, with
// a checksum list that verifies.
void expectHonestCopy(const fs::path &save, const fs::path &copy, const backup::CopyReport &report, const Case &c)
{
    EXPECT_EQ(report.isComplete(), c.refused == 0);
    EXPECT_EQ(report.failed.size(), c.refused);
    for (const backup::FailedEntry &failed : report.failed)
        EXPECT_THAT(
            failed.reason, HasSubstr("only in upper and lower case, which the backup drive does not tell apart"))
            << failed.source;
    const auto missing = backup::readMissingList(text(copy));
    EXPECT_EQ(missing ? missing->count : 0u, c.refused);

    const Tree saves = readTree(save), copied = readTree(copy);
    std::size_t files = 0;
    for (const auto &[path, content] : copied) {
        const auto source = saves.find(path);
        ASSERT_NE(source, saves.end()) << path;
        EXPECT_EQ(content, source->second) << path;
        files += content != "<dir>";
    }
    std::size_t saveFiles = 0;
    for (const auto &[path, content] : saves)
        saveFiles += content != "<dir>";
    EXPECT_GE(saveFiles - files, c.refused);
    if (c.refused == 0) {
        EXPECT_EQ(files, saveFiles);
    }
    EXPECT_EQ(manifest::checkBackup(copy).summary(), "Verified");
}

// A launch copy, then a first and a linked second refresh of the mirror (whose files all
// changed: a refused file must not bring back its namesake's previous copy).
void runCopies(const fs::path &save, const std::string &backups, const backup::FileSystem *files, const Case &c)
{
    writeSaves(save, c, "");
    backup::CopyOptions options;
    options.files = files;
    {
        SCOPED_TRACE("launch copy");
        const std::string parent = paths::join(backups, "first-boot");
        const backup::CopyReport report = backup::takeTimestampedCopy(text(save), parent, "20250101_000000", options);
        expectHonestCopy(save, u8(report.folder), report, c);
    }
    const std::string mirror = paths::join(backups, "current-save");
    {
        SCOPED_TRACE("first refresh");
        expectHonestCopy(save, u8(mirror), backup::syncCurrentSave(text(save), mirror, options), c);
    }
    {
        SCOPED_TRACE("linked refresh");
        writeSaves(save, c, " v2");
        options.linkUnchanged = true;
        options.historyName = "20250101_000000_savefile";
        expectHonestCopy(save, u8(mirror), backup::syncCurrentSave(text(save), mirror, options), c);
    }
}

// Whether the temporary folder (where the saves are made) ignores case itself: it then
// cannot hold the twins (Windows, Wine).
bool savesIgnoreCase(const TempFolder &root)
{
    writeFile(root.path() / "probe" / "A", "");
    return fs::exists(root.path() / "probe" / "a");
}

} // namespace

TEST(CaseClash, OnADriveThatIgnoresCaseNoFileTakesAnothersPlace)
{
    if (savesIgnoreCase(TempFolder()))
        GTEST_SKIP() << "the temporary folder ignores case here: it cannot hold saves that differ only in case";
    const CaseBlindFiles caseBlind;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder root;
        runCopies(root.path() / "Saves", root / "Backups", &caseBlind, c);
    }
}

// The same drive that tells case apart holds every twin: nothing is refused there.
TEST(CaseClash, ADriveThatTellsCaseApartHoldsEveryTwin)
{
    if (savesIgnoreCase(TempFolder()))
        GTEST_SKIP() << "the temporary folder ignores case here: it cannot hold saves that differ only in case";
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        c.refused = 0;
        TempFolder each;
        runCopies(each.path() / "Saves", each / "Backups", nullptr, c);
    }
}

#ifndef _WIN32
namespace {

// A real exFAT drive: an image on a loop device, mounted through FUSE; gone at the end.
class ExfatDrive {
public:
    // Nothing when mounted, else why not.
    std::optional<std::string> mount(const fs::path &image, const fs::path &folder)
    {
        if (geteuid() != 0)
            return "mounting an exFAT drive needs root";
        if (std::system("command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null") != 0)
            return "exfatprogs and exfat-fuse are not installed";
        fs::create_directories(folder);
        const std::string quoted = "'" + text(image) + "'";
        if (std::system(("truncate -s 32M " + quoted + " && mkfs.exfat " + quoted + " >/dev/null 2>&1").c_str()) != 0)
            return "mkfs.exfat failed";
        auto device = commandOutput("losetup -f --show " + quoted + " 2>/dev/null");
        while (device && !device->empty() && device->back() == '\n')
            device->pop_back();
        if (!device || device->empty())
            return "no loop device could be set up";
        m_device = *device;
        if (std::system(("mount.exfat-fuse " + m_device + " '" + text(folder) + "' >/dev/null 2>&1").c_str()) != 0)
            return "mount.exfat-fuse refused to mount";
        m_folder = folder;
        return std::nullopt;
    }
    ~ExfatDrive()
    {
        if (!m_folder.empty())
            (void)std::system(("umount '" + text(m_folder) + "' >/dev/null 2>&1").c_str());
        if (!m_device.empty())
            (void)std::system(("losetup -d " + m_device + " >/dev/null 2>&1").c_str());
    }

private:
    std::string m_device;
    fs::path m_folder;
};

} // namespace

TEST(CaseClash, OnARealExfatDriveNoFileTakesAnothersPlace)
{
    TempFolder root;
    ExfatDrive drive;
    if (const auto why = drive.mount(root.path() / "exfat.img", root.path() / "drive"))
        GTEST_SKIP() << "no exFAT drive: " << *why;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path save = root.path() / "Saves";
        const std::string backups = text(root.path() / "drive" / "Backups");
        fs::remove_all(save);
        fs::remove_all(u8(backups));
        runCopies(save, backups, nullptr, c);

        // A restore onto that drive of a folder holding twins stops before it changes a thing.
        const fs::path gameSaves = root.path() / "drive" / "GameSaves";
        fs::remove_all(gameSaves);
        writeFile(gameSaves / "kept.dat", "as it was");
        try {
            restoreBackup({ text(save), text(gameSaves), backups, "20250102_000000" });
            EXPECT_EQ(c.refused, 0u) << "a restore that cannot hold every file succeeded";
        } catch (const backup::BackupFailure &e) {
            EXPECT_NE(c.refused, 0u) << e.what();
            EXPECT_THAT(e.what(), HasSubstr("only in upper and lower case"));
            EXPECT_EQ(readTree(gameSaves), (Tree { { "kept.dat", "as it was" } }));
        }
    }
}
#endif
