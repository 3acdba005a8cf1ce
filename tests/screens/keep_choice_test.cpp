// The "Keep" choice of the Settings view, by keyboard: saved when chosen, in its own section.
#include "core/config_file.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QQuickWindow>
#include <QTest>

#include <filesystem>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// Drives the running app's Settings and Backups pages and checks the keep policy from both sides.
// One test picks a rule with the arrow keys and compares the screen, the in-memory config and the
// ini file. The other lays out backup folders on disk before the app starts, saves a rule through
// the config, then reads the totals and the removal forecast.
class KeepChoiceTest : public ScreenTest { };

} // namespace

TEST_F(KeepChoiceTest, APolicyChosenByKeyboardIsSavedAndTheDefaultLeavesTheFileAsItWas)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    ASSERT_TRUE(waitForTop("dashboardScreen"));
    // The first run's setup view has no Keep choice; the Settings page has.
    click("settingsButton");
    ASSERT_TRUE(waitForTop("setupScreen"));
    QQuickItem *box = find("keepLaunchBox");
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->property("displayText").toString(), "Keep every copy");
    EXPECT_EQ(find("keepManualBox")->property("displayText").toString(), "Keep every copy");

    // Key clicks go to the window, which hands them to the item with active focus, so the box must
    // hold it first.
    box->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return app().config()->keepPolicy().launch.has_value(); }));
    EXPECT_EQ(*app().config()->keepPolicy().launch, (backup::KeepRule { 10, 30, 52 }));
    EXPECT_FALSE(app().config()->keepPolicy().manual);
    EXPECT_EQ(
        box->property("displayText").toString(), "The last 10, then one a day for 30 days, then one a week for a year");
    ASSERT_TRUE(waitUntil([&] { return message().has_value(); }));
    EXPECT_EQ(*message(), "Keep policy saved. It applies after the next backup.");
    // Matching the end of the file shows that the section comes last and that the untouched manual
    // rule writes no keys of its own.
    EXPECT_TRUE(readFile(m_dir.filePath("kestrane_config.ini"))
                    .endsWith("[Keep]\nLaunchLast = 10\nLaunchDaily = 30\nLaunchWeekly = 52\n"));

    QTest::keyClick(window(), Qt::Key_Up);
    ASSERT_TRUE(waitUntil([&] { return app().config()->keepPolicy().keepsEverything(); }));
    const ConfigManager &config = *app().config();
    // The expected text is serialized without any keep policy, so a leftover [Keep] section, even
    // an empty one, would fail the comparison.
    EXPECT_EQ(readFile(m_dir.filePath("kestrane_config.ini")),
        configfile::serialize(*config.gameExecutablePath(), *config.saveDirectory(), *config.backupDirectory(),
            *config.backupIntervalMinutes(), config.backupOnLaunch()));
}

// The Backups page: what each kind takes, a file two copies share counted once, and what the
// keep policy removes next.
TEST_F(KeepChoiceTest, TheBackupsPageShowsWhatEachKindTakesAndWhatGoesNext)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    for (const char *stamp : { "20250101_100000", "20250102_100000", "20250103_100000" })
        writeFile(
            m_dir.filePath(QStringLiteral("backups/first-boot/%1_savefile/a.dat").arg(stamp)), QByteArray(2000, 'a'));
    writeFile(m_dir.filePath("backups/manual-save/20250103_110000_savefile/m.dat"), QByteArray(1000, 'm'));
    writeFile(m_dir.filePath("backups/current-save/a.dat"), QByteArray(3000, 'c'));
    // A hard link can't create its parent folder, so that has to exist first.
    std::filesystem::create_directories(
        m_dir.filePath("backups/mirror-history/20250103_100000_savefile").toStdString());
    // Both names share one 3000-byte file: counted once it shows as 2.9 KB, counted twice it would
    // be 5.9 KB.
    std::filesystem::create_hard_link(m_dir.filePath("backups/current-save/a.dat").toStdString(),
        m_dir.filePath("backups/mirror-history/20250103_100000_savefile/a.dat").toStdString());
    startApp();
    runTask([&] { return app().config()->saveKeepPolicy({ backup::KeepRule { 2, 0, 0 }, {} }); });
    openBackups();
    QQuickItem *budget = find("budgetLine");
    ASSERT_TRUE(budget);
    ASSERT_TRUE(waitUntil([&] { return !budget->property("text").toString().isEmpty(); }));
    const QString text = budget->property("text").toString();
    // Sizes are divided by 1024: three launch copies of 2000 bytes make 6000, or 5.9 KB, while
    // 1000 bytes stay below one KB.
    EXPECT_TRUE(text.startsWith("Launch copies 5.9 KB \u00B7 Manual 1000 B \u00B7 History 2.9 KB \u00B7 "))
        << text.toStdString();
    // The amount of free space depends on the machine, so only the ending is checked.
    EXPECT_TRUE(text.endsWith(" free")) << text.toStdString();
    // Three launch copies plus the next make four; keeping the last 2 drops those of 1 and 2
    // January.
    EXPECT_EQ(textOf("keepNextLine"),
        "The next launch copy removes, by your keep policy, 2 launch copies, the oldest of 1 Jan 2025 10:00.");
}
