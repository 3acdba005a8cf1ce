/*
 * Checks ConfigManager against a real kestrane_config.ini in a temporary folder: what it reads,
 * the exact bytes it writes, which values it holds in memory and when it emits changed. The usual
 * path is to write the file or call savePaths, then start another manager on the same folder and
 * compare, which stands for a restart of the program. A manager has to finish init before its
 * values are compared, and a QSignalSpy is set up just before the step whose signals it counts.
 * The later tests make the write fail through folder permissions, a read-only or full disk or a
 * file size limit, and expect the old file to survive while the typed values stay in memory.
 */
#include "core/config_file.h"
#include "core/config_manager.h"
#include "support/file_system_faults.h"
#include "support/folder_write_denial.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// A file of exactly `size` bytes that starts with `content` and is padded with comment lines.
QByteArray paddedTo(QByteArray content, qsizetype size)
{
    // Each round adds min(remaining, 100) bytes, the last of them a newline, so the loop lands
    // exactly on `size`. Padding the 31-byte content to 1048576 takes 10485 full lines and a last
    // one of 44 '#' and a newline. With one byte left it adds just the newline. Content already at
    // or above `size` comes back unchanged.
    while (content.size() < size)
        content += QByteArray(std::min<qsizetype>(size - content.size(), 100) - 1, '#') + '\n';
    return content;
}

// What a start should read from one file. An empty optional means the setting has no usable value;
// onLaunch has no such state, because a missing key already counts as true.
struct Loaded {
    std::optional<QString> game, save, backup;
    std::optional<qint64> interval;
    bool onLaunch;
};

class ConfigManagerTest : public ::testing::Test {
protected:
    QString iniPath() const { return dir.filePath("kestrane_config.ini"); }

    // Builds a fresh manager on the test's folder and runs init to its end, so it knows only what
    // the file holds. Calling it again while an older manager exists is fine and is how the tests
    // look at a restart.
    std::unique_ptr<ConfigManager> load()
    {
        auto config = std::make_unique<ConfigManager>(dir.path());
        runTask([&] { return config->init(); });
        return config;
    }

    // GoogleTest builds a new fixture for each test, so no file carries over from one test to the
    // next. Managers are locals of the test body and are gone before the folder is deleted.
    QTemporaryDir dir;
};

} // namespace

TEST_F(ConfigManagerTest, FirstRunWithoutFileLoadsDefaultsAndCreatesNothing)
{
    auto config = std::make_unique<ConfigManager>(dir.path());
    // The spy has to exist before init, or the one signal that init emits would be missed.
    QSignalSpy spy(config.get(), &ConfigManager::changed);
    EXPECT_FALSE(config->isLoaded());
    runTask([&] { return config->init(); });
    EXPECT_TRUE(config->isLoaded());
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(config->backupOnLaunch());
    // The optionals are tested for presence, not content, so an empty path or an interval of 0
    // would fail here too.
    EXPECT_FALSE(config->gameExecutablePath() || config->saveDirectory() || config->backupDirectory()
        || config->backupIntervalMinutes());
    EXPECT_FALSE(config->isConfigured());
    EXPECT_FALSE(QFile::exists(iniPath()));
    EXPECT_EQ(QDir::toNativeSeparators(*config->configFile()), QDir::toNativeSeparators(iniPath()));
}

TEST_F(ConfigManagerTest, SaveWritesTheSevenLinesAndLoadsBack)
{
    auto config = load();
    QSignalSpy spy(config.get(), &ConfigManager::changed);
    runTask([&] {
        return config->savePaths(
            "D:\\Games\\Racing\\forzahorizon6.exe", "C:\\Users\\Player\\Saves ", "E:\\Backups", 5, true);
    });
    EXPECT_EQ(spy.count(), 1);
    // The seven lines are the empty first one, the header and the five keys. The space after Saves
    // must reach the file, which shows that saving does not trim.
    EXPECT_EQ(readFile(iniPath()),
        QByteArray("\n[Paths]\n"
                   "GameExecutablePath = D:\\Games\\Racing\\forzahorizon6.exe\n"
                   "SaveDirectory = C:\\Users\\Player\\Saves \n"
                   "BackupDirectory = E:\\Backups\n"
                   "BackupIntervalMinutes = 5\n"
                   "BackupOnLaunch = true\n"));
    // The running program keeps the untrimmed text; a fresh start trims it.
    EXPECT_EQ(config->saveDirectory(), "C:\\Users\\Player\\Saves ");
    auto again = load();
    EXPECT_EQ(again->gameExecutablePath(), "D:\\Games\\Racing\\forzahorizon6.exe");
    EXPECT_EQ(again->saveDirectory(), "C:\\Users\\Player\\Saves");
    EXPECT_EQ(again->backupDirectory(), "E:\\Backups");
    EXPECT_EQ(again->backupIntervalMinutes(), 5);
    EXPECT_TRUE(again->backupOnLaunch());

    runTask([&] { return config->savePaths("g", "s", "b", 12, false); });
    EXPECT_TRUE(readFile(iniPath()).endsWith("BackupIntervalMinutes = 12\nBackupOnLaunch = false\n"));
}

TEST_F(ConfigManagerTest, AKeepPolicyHasASectionOfItsOwnAfterPaths)
{
    const QByteArray paths = "\n[Paths]\nGameExecutablePath = g\nSaveDirectory = s\nBackupDirectory = b\n"
                             "BackupIntervalMinutes = 5\nBackupOnLaunch = true\n";
    auto config = load();
    // A policy save that throws must leave the policy in memory as it was. This differs from
    // savePaths, whose new values stay even when the write fails.
    EXPECT_THROW(runTask([&] { return config->saveKeepPolicy({ backup::KeepRule {}, {} }); }), std::runtime_error);
    EXPECT_TRUE(config->keepPolicy().keepsEverything());
    runTask([&] { return config->savePaths("g", "s", "b", 5, true); });
    EXPECT_EQ(readFile(iniPath()), paths);

    QSignalSpy spy(config.get(), &ConfigManager::changed);
    // The counts are in the order last, daily, weekly, so { 10, 30, 52 } becomes LaunchLast = 10,
    // LaunchDaily = 30 and LaunchWeekly = 52 in the text below. The first rule is for launch
    // copies, the second for manual ones.
    const backup::KeepPolicy both { backup::KeepRule { 10, 30, 52 }, backup::KeepRule { 5, 0, 4 } };
    runTask([&] { return config->saveKeepPolicy(both); });
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(config->keepPolicy(), both);
    EXPECT_EQ(readFile(iniPath()),
        paths
            + "[Keep]\nLaunchLast = 10\nLaunchDaily = 30\nLaunchWeekly = 52\nManualLast = 5\nManualDaily = 0\n"
              "ManualWeekly = 4\n");
    // A save of the paths keeps the policy; a fresh start reads it.
    runTask([&] { return config->savePaths("g", "s", "b", 5, true); });
    EXPECT_EQ(load()->keepPolicy(), both);
    // Back to the default: the file is as it always was.
    runTask([&] { return config->saveKeepPolicy({}); });
    EXPECT_EQ(readFile(iniPath()), paths);

    struct Case {
        const char *name;
        QByteArray keep;
        backup::KeepPolicy expected;
    };
    // An empty {} means no rule for that kind, which is not the same as a rule with counts of 0.
    // One bad count drops the whole rule of its kind but leaves the other: "LaunchLast = ten" with
    // "ManualLast = 2" gives no launch rule and { 2, 0, 0 } for manual copies. A typing error
    // therefore keeps more copies, not fewer.
    const Case cases[] = {
        { "missing counts are 0", "[Keep]\nLaunchLast = 3\n", { backup::KeepRule { 3, 0, 0 }, {} } },
        { "the integer rule", "[Keep]\nManualDaily = 0x0A \n", { {}, backup::KeepRule { 0, 10, 0 } } },
        { "a count that does not parse keeps every copy of that kind", "[Keep]\nLaunchLast = ten\nManualLast = 2\n",
            { {}, backup::KeepRule { 2, 0, 0 } } },
        { "a negative or huge count too", "[Keep]\nLaunchLast = -1\nManualWeekly = 100001\n", {} },
        { "another letter case is no section of ours", "[keep]\nLaunchLast = 3\n", {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(iniPath(), paths + c.keep);
        EXPECT_EQ(load()->keepPolicy(), c.expected);
    }
}

TEST_F(ConfigManagerTest, LoadsTheDialectAsSpecified)
{
    struct Case {
        const char *name;
        QByteArray content;
        Loaded expected;
    };
    // An absent key gives `none`, while a key with nothing after its equals sign gives "", as the
    // "empty value" row expects.
    const std::optional<QString> none;
    // The two kinds of bad value end differently: an interval that is no integer or does not fit
    // is left unset, while any launch text other than "true" in some letter case turns the flag
    // off. Integers are not checked for sense, so 0 and -3 come through. A continuation line loses
    // its indent and is joined without a separator: "D:\Games" and "\Racing\game.exe" make one
    // path.
    const Case cases[] = {
        { "crlf",
            "[Paths]\r\nGameExecutablePath = g\r\nSaveDirectory = s\r\nBackupDirectory = b\r\n"
            "BackupIntervalMinutes = 7\r\nBackupOnLaunch = false\r\n",
            { "g", "s", "b", 7, false } },
        { "lone cr", "[Paths]\rGameExecutablePath = g\rBackupIntervalMinutes = 7\r", { "g", none, none, 7, true } },
        { "trimming", "[Paths]\nGameExecutablePath\t=   g x \t\nBackupOnLaunch = TRUE\n",
            { "g x", none, none, {}, true } },
        { "continuation", "[Paths]\nGameExecutablePath = D:\\Games\n    \\Racing\\game.exe\n",
            { "D:\\Games\\Racing\\game.exe", none, none, {}, true } },
        { "equals in value", "[Paths]\nSaveDirectory = C:\\a=b\n", { none, "C:\\a=b", none, {}, true } },
        { "other case header", "[paths]\nGameExecutablePath = g\nBackupIntervalMinutes = 5\n",
            { none, none, none, {}, true } },
        { "other sections and keys",
            "Game = x\n[Other]\nGameExecutablePath = no\n[Paths]\nGameExecutablePath = g\nX = 1\n",
            { "g", none, none, {}, true } },
        { "hex interval", "[Paths]\nBackupIntervalMinutes = 0x0A\n", { none, none, none, 10, true } },
        { "signed interval", "[Paths]\nBackupIntervalMinutes =  +7  \n", { none, none, none, 7, true } },
        { "interval with unit", "[Paths]\nBackupIntervalMinutes = 5 min\n", { none, none, none, {}, true } },
        { "zero interval", "[Paths]\nBackupIntervalMinutes = 0\n", { none, none, none, 0, true } },
        { "negative interval", "[Paths]\nBackupIntervalMinutes = -3\n", { none, none, none, -3, true } },
        { "huge interval", "[Paths]\nBackupIntervalMinutes = 99999999999999999999\n", { none, none, none, {}, true } },
        { "launch yes", "[Paths]\nBackupOnLaunch = yes\n", { none, none, none, {}, false } },
        { "launch empty", "[Paths]\nBackupOnLaunch =\n", { none, none, none, {}, false } },
        { "launch absent", "[Paths]\n", { none, none, none, {}, true } },
        { "byte-order mark", "\xEF\xBB\xBF[Paths]\nGameExecutablePath = g\n", { "g", none, none, {}, true } },
        { "empty value", "[Paths]\nGameExecutablePath =\n", { "", none, none, {}, true } },
        { "byte-order mark in a value", "[Paths]\nGameExecutablePath = \xEF\xBB\xBFg\n",
            { QString(QChar(0xFEFF)) + "g", none, none, {}, true } },
        // The limit is written out, not taken from the code: 1 MiB is what a user is promised.
        { "largest file read", paddedTo("[Paths]\nGameExecutablePath = g\n", 1024 * 1024),
            { "g", none, none, {}, true } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(iniPath(), c.content);
        // The capture has to be in place before load, since init is what would log.
        LogCapture log;
        auto config = load();
        // Silence matters for rows whose expected values equal the defaults: it tells a file that
        // was read and had nothing usable from one that was rejected.
        EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
        EXPECT_EQ(config->gameExecutablePath(), c.expected.game);
        EXPECT_EQ(config->saveDirectory(), c.expected.save);
        EXPECT_EQ(config->backupDirectory(), c.expected.backup);
        EXPECT_EQ(config->backupIntervalMinutes(), c.expected.interval);
        EXPECT_EQ(config->backupOnLaunch(), c.expected.onLaunch);
    }
}

TEST_F(ConfigManagerTest, UnusableFileLogsOneLineAndKeepsDefaults)
{
    struct Case {
        QByteArray content;
        QString log;
    };
    // Most rows hold a valid game path ahead of the fault, so the check for an unset path below
    // shows that a rejected file is dropped as a whole, not kept up to the bad line. The last row
    // is one byte over the largest size that the test above accepts.
    const Case cases[] = {
        { "[Paths]\nGameExecutablePath = g\n[Paths]\n", "Error reading config file: DuplicateSectionError" },
        { "[Default]\nGameExecutablePath = g\n", "Error reading config file: ValueError" },
        { "[Paths]\nGameExecutablePath = g\njust words\n",
            "Error reading config file: Unrecognized line: \"just words\"" },
        { "[Paths]\nGameExecutablePath = \xFF\xFE\n", "Error reading config file: The file is not valid UTF-8" },
        { paddedTo("[Paths]\nGameExecutablePath = g\n", 1024 * 1024 + 1), "Error reading config file: file too large" },
    };
    for (const Case &c : cases) {
        writeFile(iniPath(), c.content);
        LogCapture log;
        auto config = load();
        // Comparing the whole list also rules out a second line for the same fault.
        EXPECT_EQ(log.lines(), QStringList { c.log });
        // An unusable file still counts as loaded; the program goes on with defaults.
        EXPECT_TRUE(config->isLoaded());
        EXPECT_FALSE(config->gameExecutablePath());
        EXPECT_TRUE(config->backupOnLaunch());
    }
}

TEST_F(ConfigManagerTest, IsConfiguredChecksEveryPathAndItsKind)
{
    const QString game = dir.filePath("game.exe"), saves = dir.filePath("saves"), backups = dir.filePath("backups");
    writeFile(game, "MZ");
    QDir().mkpath(saves);
    QDir().mkpath(backups);
    auto config = load();
    struct Case {
        QString game, save, backup;
        bool expected;
    };
    // Beyond the first row, each has a single path that is wrong in kind or missing, so a check
    // left out for one of them shows up in its own row.
    const Case cases[] = {
        { game, saves, backups, true },
        { saves, saves, backups, false }, // a folder at the game path
        { game, game, backups, false }, // a file at the save folder path
        { game, saves, game, false }, // a file at the backup folder path
        { game, dir.filePath("gone"), backups, false },
        { dir.filePath("gone.exe"), saves, backups, false },
    };
    for (const Case &c : cases) {
        // No checkPaths follows, so savePaths itself has to bring the result of isConfigured up to
        // date for the new paths.
        runTask([&] { return config->savePaths(c.game, c.save, c.backup, 5, true); });
        EXPECT_EQ(config->isConfigured(), c.expected) << c.game.toStdString() << " " << c.save.toStdString();
    }
    // A folder that vanishes later is seen at the next check, and comes back with its drive.
    runTask([&] { return config->savePaths(game, saves, backups, 5, true); });
    ASSERT_TRUE(config->isConfigured());
    QDir(backups).removeRecursively();
    runTask([&] { return config->checkPaths(); });
    EXPECT_FALSE(config->isConfigured());
    QDir().mkpath(backups);
    QSignalSpy spy(config.get(), &ConfigManager::changed);
    // This call gives the test no task to run to its end, so the changed signal is what tells that
    // the new check is done.
    config->pathsChanged();
    ASSERT_TRUE(waitUntil([&] { return spy.count() == 1; }));
    EXPECT_TRUE(config->isConfigured());
}

TEST_F(ConfigManagerTest, FailedWriteKeepsValuesRaisesAndDoesNotNotify)
{
    // A folder in place of the file makes the write fail on every platform and user.
    QDir().mkpath(iniPath());
    auto config = std::make_unique<ConfigManager>(dir.path());
    runTask([&] { return config->init(); });
    QSignalSpy spy(config.get(), &ConfigManager::changed);
    // A try block instead of EXPECT_THROW, because the message is checked as well. Only its start
    // is compared here; the part-way write test below compares the full text with the system's
    // reason.
    try {
        runTask([&] { return config->savePaths("g", "s", "b", 5, false); });
        ADD_FAILURE() << "the write did not fail";
    } catch (const std::runtime_error &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith("Could not write ")) << e.what();
    }
    // No signal although the values did change in memory: changed is tied to a save that
    // succeeded.
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(config->gameExecutablePath(), "g");
    EXPECT_FALSE(config->backupOnLaunch());
}

TEST_F(ConfigManagerTest, ExistingFileSurvivesAFailedWrite)
{
    // Replacing the file is atomic: the old content stays whole when the new one cannot be written.
    // The folder's modes (an ACL on Windows) stop a normal user; root, as in CI, is stopped only
    // by a read-only file system.
    const QByteArray old = "\n[Paths]\nGameExecutablePath = old\n";
    bool denied = false;
    std::optional<QString> whyNot;
    {
        // Tries the denial out and lifts it again at the end of the block, since the old file
        // still has to be written into the folder.
        FolderWriteDenial probe(dir.path());
        whyNot = probe.whyNotDenied();
        denied = !whyNot;
    }
    QString folder = dir.path();
    SmallTmpfs disk(dir.filePath(QStringLiteral("read-only disk")));
    // Where the denial has no effect, a small mounted disk takes the folder's place. whyNot is
    // certain to hold a text here, because denied is its negation.
    if (!denied) {
        if (const auto reason = disk.mount())
            GTEST_SKIP() << whyNot->toStdString() << ", and " << reason->toStdString();
        folder = disk.folder();
    }
    const QString path = folder + "/" + ConfigManager::fileName;
    // The old file must be written before the folder or disk is closed to writes.
    writeFile(path, old);
    ConfigManager config(folder);
    runTask([&] { return config.init(); });
    {
        // Held in an optional so that the denial spans only the save and has ended before the file
        // is read back and the temporary folder removed.
        std::optional<FolderWriteDenial> denial;
        if (denied)
            denial.emplace(folder);
        else
            ASSERT_TRUE(disk.makeReadOnly());
        EXPECT_THROW(runTask([&] { return config.savePaths("new", "s", "b", 5, true); }), std::runtime_error);
    }
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(config.gameExecutablePath(), "new"); // the running program keeps what was typed
}

TEST_F(ConfigManagerTest, SavedValuesComeBackAsTheyWere)
{
    const QChar bom(0xFEFF);
    // Values that a start trims are left out: the file keeps what a start would read.
    const QString values[] = {
        QString(bom) + "C:\\Saves", // U+FEFF is no white space, and no byte-order mark here
        QString(bom) + bom + "x",
        QString(bom) + QChar(0x00A0) + "x", // dropping U+FEFF would leave white space to trim
        QStringLiteral("D:\\Spiele\\Rennen \u00FC\u8DEF\u5F84\\game.exe"),
        "C:\\a=b [Paths] ; # \\",
        "",
    };
    // The value goes into two keys at once, and -4 shows that a negative interval is stored as
    // given. The inner block ends the first manager before the second starts, so only the file can
    // carry the values over. The empty string must come back as a present, empty value.
    for (const QString &value : values) {
        SCOPED_TRACE(value.toStdString());
        {
            auto config = load();
            runTask([&] { return config->savePaths(value, "s", value, -4, false); });
        }
        auto again = load();
        EXPECT_EQ(again->gameExecutablePath(), value);
        EXPECT_EQ(again->backupDirectory(), value);
        EXPECT_EQ(again->backupIntervalMinutes(), -4);
        EXPECT_FALSE(again->backupOnLaunch());
    }
}

// A full disk while the settings are saved: the old file stays byte for byte, nothing of the
// attempt is left beside it, and the reason reaches the caller.
enum class WriteFault { FileSizeLimit, FullTmpfs };

// WithParamInterface adds the parameter to a fixture that already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class PartWayWriteTest : public ConfigManagerTest, public ::testing::WithParamInterface<WriteFault> { };

TEST_P(PartWayWriteTest, KeepsTheOldFile)
{
    const bool tmpfs = GetParam() == WriteFault::FullTmpfs;
    // Built for both faults but mounted only for FullTmpfs; the other run works directly in the
    // temporary folder.
    SmallTmpfs disk(dir.filePath(QStringLiteral("small disk")));
    if (tmpfs) {
        if (const auto reason = disk.mount())
            GTEST_SKIP() << qPrintable(*reason);
    }
    const QString folder = tmpfs ? disk.folder() : dir.path();
    const QString path = folder + "/" + ConfigManager::fileName;
    const QByteArray old = "\n[Paths]\nGameExecutablePath = old\n";
    writeFile(path, old);
    ConfigManager config(folder);
    runTask([&] { return config.init(); });
    QSignalSpy spy(&config, &ConfigManager::changed);
    QString error;
    {
        // The new content is longer than the old one, so the limit cuts it part-way.
        std::optional<FileSizeLimit> limit;
        // Both faults start only after the old file is written and init has run. The size limit is
        // 34 bytes, the length of the old file. The new text passes it within its first value: the
        // empty line and header take 9 bytes and the GameExecutablePath line another 30. The limit
        // ends with this block, ahead of the checks below.
        if (tmpfs)
            ASSERT_TRUE(disk.fill());
        else
            limit.emplace(old.size());
        if (limit && !limit->isActive())
            GTEST_SKIP() << "the file size limit cannot be set here";
        // A save that does not throw needs no failure of its own here: `error` stays empty and the
        // comparison below fails.
        try {
            runTask([&] { return config.savePaths("new game", "s", "b", 5, true); });
        } catch (const std::runtime_error &e) {
            error = QString::fromUtf8(e.what());
        }
    }
    // These are the system's texts for ENOSPC and EFBIG, so the message has to carry the real
    // cause and not just say that the write failed.
    const QString reason = tmpfs ? "No space left on device" : "File too large";
    EXPECT_EQ(error.toStdString(), ("Could not write " + QDir::toNativeSeparators(path) + ": " + reason).toStdString());
    EXPECT_EQ(readFile(path), old);
    // Hidden files are listed too, so that a leftover temporary file with a leading dot would be
    // found. The filler that used up the disk is the test's own and is taken out of the list.
    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    left.removeAll("filler");
    EXPECT_EQ(left, QStringList { ConfigManager::fileName });
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(config.gameExecutablePath(), "new game"); // the running program keeps what was typed
}

INSTANTIATE_TEST_SUITE_P(Faults, PartWayWriteTest, ::testing::Values(WriteFault::FileSizeLimit, WriteFault::FullTmpfs),
    [](const ::testing::TestParamInfo<WriteFault> &info) {
        // Gives the runs readable names, such as
        // Faults/PartWayWriteTest.KeepsTheOldFile/FullTmpfs, in place of an index. GoogleTest
        // needs these names to be unique and free of spaces and punctuation.
        return info.param == WriteFault::FullTmpfs ? "FullTmpfs" : "FileSizeLimit";
    });
