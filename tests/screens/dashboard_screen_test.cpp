/*
 * Drives the dashboard screen through its named items and checks the texts, colours and enabled
 * states it shows. The fixture starts the app on a valid configuration; the tests then feed the
 * controller fixed facts and a fixed clock, or swap in a manual backup that waits on a gate.
 * Holding the gate shut lets a test look at the screen mid-copy, and opening it lets the result
 * travel through the controller to a message or the problem panel. The last test needs no screen
 * and checks the progress wording alone.
 */
#include "app/dashboard_controller.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QColor>
#include <QCoroSignal>
#include <QDir>
#include <QFont>
#include <QQuickItem>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class DashboardScreenTest : public ScreenTest {
protected:
    void SetUp() override
    {
        // The order matters: the folders have to exist and the configuration has to name them
        // before the app starts, because a save folder that is gone puts the setup view at the
        // root instead of the dashboard.
        ScreenTest::SetUp();
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), "5");
        startApp();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes looking
        // for dashboard items on another screen.
        ASSERT_EQ(rootContent(), "dashboard");
    }

    DashboardController *controller() const { return state<DashboardController>("dashboardController"); }
    void showFacts(const DashboardFacts &facts)
    {
        // The override ignores the facts it is handed and returns its own copy, so the state of
        // the real game and backups cannot leak into the cards. Callers read the cards straight
        // afterwards, without waiting.
        controller()->setFactsOverride([facts](DashboardFacts) { return facts; });
    }
    QColor colourOf(const char *objectName) const { return find(objectName)->property("color").value<QColor>(); }

    // Manual backups that finish when the test opens the gate, counted.
    void holdManualBackups(ManualBackupResult result, std::optional<std::string> error = std::nullopt)
    {
        // This destroys the previous gate, to which heldManualBackup keeps a bare pointer. A
        // backup still waiting on the old gate must therefore have finished before this is called
        // again.
        m_gate = std::make_unique<Gate>();
        controller()->setManualBackup([this, result, error] {
            // Counted on the call itself, before the coroutine can wait, so a test can tell that a
            // backup has started while its gate is still shut.
            ++m_manualBackups;
            return heldManualBackup(m_gate.get(), result, error);
        });
    }
    // A backup may outlive the dashboard and the std::function that started it, so the
    // coroutine keeps copies of what it needs rather than a capture of that function.
    static QCoro::Task<ManualBackupResult> heldManualBackup(
        Gate *gate, ManualBackupResult result, std::optional<std::string> error)
    {
        // Awaiting a signal resumes only on a later emission. If the gate was opened before the
        // backup started, waiting here would never end, hence the check first.
        if (!gate->isOpen())
            co_await qCoro(gate, &Gate::opened);
        // The exception is stored in the task and rethrown where the task is awaited, which is how
        // a failed copy reaches the controller. When an error is given, the result is not used.
        if (error)
            throw std::runtime_error(*error);
        co_return result;
    }

    std::unique_ptr<Gate> m_gate;
    int m_manualBackups = 0;
};

} // namespace

TEST_F(DashboardScreenTest, AFreshStartShowsNothingBackedUpAndAStoppedGame)
{
    EXPECT_EQ(textOf("gameStatusValue"), "STOPPED");
    EXPECT_EQ(colourOf("gameStatusValue"), QColor("#FE0288"));
    EXPECT_EQ(textOf("lastBackupValue"), "Never");
    EXPECT_EQ(textOf("sessionBackupsValue"), "0");
    EXPECT_EQ(textOf("mainButton"), "LAUNCH GAME");
    EXPECT_TRUE(isEnabled("mainButton"));
    EXPECT_EQ(textOf("manualBackupButton"), "Manual Backup");
    EXPECT_TRUE(isEnabled("manualBackupButton"));
}

TEST_F(DashboardScreenTest, CardsShowTheModelsState)
{
    const QDate day(2026, 3, 14);
    struct Case {
        DashboardFacts facts;
        const char *status, *statusColour, *last, *count, *mainText;
        const char *failure = "";
        const char *statusNote = "";
        const char *detail = "";
    };
    // The card's value is the time itself; its day and age are the line under it. The count
    // has no grouping.
    const Case cases[] = {
        { { false, QDateTime(day, QTime(7, 4, 9)), 1, false }, "STOPPED", "#FE0288", "07:04:09", "1", "LAUNCH GAME", "",
            "", "Today \u00b7 55 min ago" },
        { { true, QDateTime(day.addDays(-1), QTime(23, 59, 59)), 1234, false }, "RUNNING", "#CAFF02", "23:59:59",
            "1234", "GAME IS RUNNING", "", "", "Yesterday \u00b7 8 h ago" },
        { { true, std::nullopt, 0, false }, "RUNNING", "#CAFF02", "Never", "0", "GAME IS RUNNING" },
        // The last good copy stays; the failure since is a small red line under it.
        { { false, QDateTime(day, QTime(7, 4, 9)), 1, false, QDateTime(day, QTime(7, 9, 9)) }, "STOPPED", "#FE0288",
            "07:04:09", "1", "LAUNCH GAME", "failed at 07:09:09", "", "Today \u00b7 55 min ago" },
        // A run whose every backup failed goes on, and says it is not protected.
        { { true, std::nullopt, 0, false, QDateTime(day, QTime(7, 9, 9)), 0, true }, "RUNNING", "#CAFF02", "Never", "0",
            "GAME IS RUNNING", "failed at 07:09:09", "Unprotected" },
    };
    // The clock is pinned to 08:00 so that ages do not depend on when the test runs. From 07:04:09
    // it is 55 min 51 s, shown as 55 min, so ages round down; from 23:59:59 the day before it is 8
    // h and 1 s, shown as 8 h.
    controller()->setClock([day] { return QDateTime(day, QTime(8, 0)); });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last);
        showFacts(c.facts);
        EXPECT_EQ(textOf("gameStatusValue"), c.status);
        EXPECT_EQ(colourOf("gameStatusValue"), QColor(c.statusColour));
        EXPECT_EQ(textOf("lastBackupValue"), c.last);
        EXPECT_EQ(colourOf("lastBackupValue"), QColor("white"));
        EXPECT_EQ(textOf("lastBackupDetail"), c.detail);
        EXPECT_EQ(textOf("sessionBackupsValue"), c.count);
        EXPECT_EQ(textOf("lastBackupFailure"), c.failure);
        // Compares the first character with the terminator: an empty expected text means that the
        // line must be hidden, not merely blank.
        EXPECT_EQ(find("lastBackupFailure")->isVisible(), *c.failure != 0);
        EXPECT_EQ(colourOf("lastBackupFailure"), QColor("#C62828"));
        EXPECT_EQ(textOf("gameStatusNote"), c.statusNote);
        EXPECT_EQ(find("gameStatusNote")->isVisible(), *c.statusNote != 0);
        EXPECT_EQ(textOf("mainButton"), c.mainText);
        EXPECT_EQ(isEnabled("mainButton"), !c.facts.gameRunning);
        // Manual copies stay available while the game runs.
        EXPECT_TRUE(isEnabled("manualBackupButton"));
    }
}

TEST_F(DashboardScreenTest, TheManualBackupReportsOnlyOnceTheCopyHasFinished)
{
    holdManualBackups({ ManualBackupResult::Outcome::Created, 0 });
    click("manualBackupButton");
    ASSERT_EQ(m_manualBackups, 1);
    // Nothing can be waited for when the expected outcome is that no message appears, so pending
    // events are given time to run before the check.
    settle();
    EXPECT_FALSE(message());
    // It shows that it works, and a second press starts no second copy.
    EXPECT_FALSE(isEnabled("manualBackupButton"));
    // A determinate bar, and no spinning indicator.
    EXPECT_FALSE(find("manualBackupButton")->property("busy").toBool());
    EXPECT_EQ(find("manualBackupProgress")->parentItem()->opacity(), 1);
    EXPECT_FALSE(find("manualBackupProgress")->property("indeterminate").toBool());
    click("manualBackupButton");
    // The click tests the disabled button; this direct call goes past it and tests that the
    // controller itself refuses a second copy. The count has to stay at 1 after both.
    controller()->takeManualBackup();
    EXPECT_EQ(m_manualBackups, 1);

    m_gate->open();
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    EXPECT_EQ(*message(), "Manual backup created successfully.");
    EXPECT_TRUE(messageIsSuccess());
    EXPECT_TRUE(isEnabled("manualBackupButton"));
    EXPECT_EQ(textOf("manualBackupButton"), "Manual Backup");
}

TEST_F(DashboardScreenTest, EveryManualBackupOutcomeHasItsMessage)
{
    // An error makes the backup throw instead of returning its result. A case without text expects
    // neither a message nor a problem, and its success value is not checked.
    struct Case {
        ManualBackupResult result;
        std::optional<std::string> error;
        std::optional<QString> text;
        bool success;
    };
    const Case cases[] = {
        { { ManualBackupResult::Outcome::Created, 2 }, {}, "Manual backup created, 2 files in use were skipped.",
            true },
        { { ManualBackupResult::Outcome::Created, 1 }, {}, "Manual backup created, 1 file in use was skipped.", true },
        // A clean copy says the stated words alone, whatever its folder; the Backups page lists it.
        { { ManualBackupResult::Outcome::Created, 0, 0, {}, "20250314_101500_savefile-2" }, {},
            "Manual backup created successfully.", true },
        { { ManualBackupResult::Outcome::Created, 2, 0, {}, "20250314_101500_savefile" }, {},
            QDir::toNativeSeparators("Manual backup created in manual-save/20250314_101500_savefile, 2 files in use "
                                     "were skipped."),
            true },
        { { ManualBackupResult::Outcome::Created, 0, 0, {}, "20250314_101500_savefile", true }, {},
            "Manual backup incomplete: the saves kept changing while they were copied. It is kept but not counted "
            "as a backup; try again once the game has saved.",
            false },
        { { ManualBackupResult::Outcome::Created, 1, 2, "C:\\Saves\\a.dat: access denied" }, {},
            "Manual backup incomplete: 2 files could not be copied (C:\\Saves\\a.dat: access denied). It is not "
            "counted as a backup.",
            false },
        // Old mirror snapshots that went to make room are said.
        { { ManualBackupResult::Outcome::Created, 0, 0, {}, {}, false, 2 }, {},
            "Manual backup created successfully. To make room, the 2 oldest snapshots were removed from History.",
            true },
        { { ManualBackupResult::Outcome::NotConfigured, 0 }, {},
            "No backup was made: the game, its save folder or the backup folder no longer exists. Check the settings.",
            false },
        { {}, "disk full", "Manual backup failed: disk full. Earlier backups are kept.", false },
        { { ManualBackupResult::Outcome::AlreadyRunning, 0 }, {}, std::nullopt, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.value_or("(none)").toStdString());
        // The message and the problem panel both outlast a round, so both are cleared; otherwise
        // the previous case's text could be read as this one's.
        hideMessage();
        controller()->dismissProblem();
        holdManualBackups(c.result, c.error);
        // Opened before the click, so the backup runs through without waiting at the gate.
        m_gate->open();
        click("manualBackupButton");
        // Waits on the button rather than on a message, since the AlreadyRunning case shows none.
        ASSERT_TRUE(waitUntil([this] { return isEnabled("manualBackupButton"); }));
        settle();
        // Good news in the transient bar; a problem stays on the dashboard until answered.
        const bool problem = find("problemPanel")->isVisible();
        // Whichever place holds the answer is compared. With no panel and no message this yields
        // an empty optional, which is what the case without text expects.
        EXPECT_EQ(problem ? std::optional<QString>(textOf("problemText")) : message(), c.text);
        if (c.text) {
            EXPECT_EQ(!problem && messageIsSuccess(), c.success);
        }
    }
}

TEST_F(DashboardScreenTest, AManualBackupThatOutlivesTheDashboardShowsNothing)
{
    holdManualBackups({ ManualBackupResult::Outcome::Created, 0 });
    click("manualBackupButton");
    ASSERT_EQ(m_manualBackups, 1);
    // The save folder goes away and a save sends the root back to the setup view.
    runTask([this] { return app().config()->savePaths(game(), path("gone"), backups(), 5, true); });
    // Makes sure the dashboard has left the root before the gate opens; otherwise the backup would
    // finish while its screen was still there.
    ASSERT_EQ(rootContent(), "setup");
    m_gate->open();
    settle(); // the backup's answer arrives
    EXPECT_FALSE(message());
}

TEST_F(DashboardScreenTest, ACoveredDashboardStillReportsItsBackup)
{
    holdManualBackups({ ManualBackupResult::Outcome::Created, 0 });
    click("manualBackupButton");
    click("settingsButton");
    // Depth 2 means that the settings page lies on top of the dashboard, which stays beneath it,
    // unlike the test above where the root itself is replaced.
    ASSERT_TRUE(waitUntil([this] { return pageDepth() == 2; }));
    m_gate->open();
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    EXPECT_EQ(*message(), "Manual backup created successfully.");
}

TEST_F(DashboardScreenTest, EveryFixedTextIsWordForWord)
{
    const QStringList texts = drawnTexts(topScreen());
    for (const char *text : { "Kestrane - Dashboard", "Game Status", "Last Backup", "Session Backups", "LAUNCH GAME",
             "Manual Backup", "Kestrane - Made by Orvel" })
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    // Only the launch button's label is white on the primary colour.
    int checked = 0;
    for (QQuickItem *label : find("mainButton")->findChildren<QQuickItem *>())
        if (label->inherits("QQuickText") && label->property("text").toString() == "LAUNCH GAME") {
            ++checked;
            EXPECT_EQ(label->property("color").value<QColor>(), QColor("white"));
        }
    // Without this count the loop would pass even if it had found no label to check.
    EXPECT_EQ(checked, 1);
}

TEST(DashboardProgress, FiguresReadAsOneFraction)
{
    struct Case {
        backup::CopyProgress progress;
        const char *text;
    };
    // Both sizes share one unit: 1536ull << 20 bytes is 1536 MB, yet it reads 1.5 beside a total
    // of 3.0 GB. The ull suffix is needed because 3 << 30 does not fit a 32-bit int.
    const Case cases[] = {
        { { 1204, 212ull << 20, 3004, 500ull << 20 }, "1,204 of 3,004 files \u00b7 212 of 500 MB" },
        { { 3, 1536ull << 20, 10, 3ull << 30 }, "3 of 10 files \u00b7 1.5 of 3.0 GB" },
        { { 0, 0, 2, 900 }, "0 of 2 files \u00b7 0 of 900 B" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(DashboardController::progressText(c.progress), QString::fromUtf8(c.text));
}
