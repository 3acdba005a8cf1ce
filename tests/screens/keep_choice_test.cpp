// The "Keep" choice of the Settings view, by keyboard: saved when chosen, in its own section.
#include "core/config_file.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QQuickWindow>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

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

    box->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(window(), Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return app().config()->keepPolicy().launch.has_value(); }));
    EXPECT_EQ(*app().config()->keepPolicy().launch, (backup::KeepRule { 10, 30, 52 }));
    EXPECT_FALSE(app().config()->keepPolicy().manual);
    EXPECT_EQ(
        box->property("displayText").toString(), "The last 10, then one a day for 30 days, then one a week for a year");
    ASSERT_TRUE(waitUntil([&] { return message().has_value(); }));
    EXPECT_EQ(*message(), "Keep policy saved. It applies after the next backup.");
    EXPECT_TRUE(readFile(m_dir.filePath("kestrane_config.ini"))
                    .endsWith("[Keep]\nLaunchLast = 10\nLaunchDaily = 30\nLaunchWeekly = 52\n"));

    QTest::keyClick(window(), Qt::Key_Up);
    ASSERT_TRUE(waitUntil([&] { return app().config()->keepPolicy().keepsEverything(); }));
    const ConfigManager &config = *app().config();
    EXPECT_EQ(readFile(m_dir.filePath("kestrane_config.ini")),
        configfile::serialize(*config.gameExecutablePath(), *config.saveDirectory(), *config.backupDirectory(),
            *config.backupIntervalMinutes(), config.backupOnLaunch()));
}
