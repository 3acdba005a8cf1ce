// A new player on a real desktop: every press answers, a missing folder leads to the
// backups, problems stay in view until answered, and the keys go where the eyes are.
#include "app/dashboard_controller.h"
#include "app/setup_screen_state.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QColor>
#include <QDir>
#include <QQuickWindow>
#include <QStorageInfo>
#include <QTest>

#include <algorithm>

using namespace kestrane;
using namespace kestrane::test;
using namespace std::chrono_literals;

namespace {

// Helpers for tests that use the app as a player would. A test first lays out the folders and the
// config in the temporary folder, then starts the app, then works the window with clicks and keys.
// The order counts: what the start screen shows depends on which of the configured paths exist
// when the app starts.
class NeverStuckTest : public ScreenTest {
protected:
    void TearDown() override
    {
        // The period is set through a static function, so a test's 50 ms would last into the next
        // test. It goes back to 2 s here, whichever way the test ended.
        SetupScreenState::setRecheckPeriod(2000ms);
        ScreenTest::TearDown();
    }

    // Brings up the app with every path present. A fatal assertion in a helper only leaves the
    // helper: the failure is recorded, but the calling test runs on.
    void startDashboard()
    {
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), "5");
        startApp();
        ASSERT_EQ(rootContent(), "dashboard");
    }
    DashboardController *dashboard() const { return state<DashboardController>("dashboardController"); }
    // Call it only while the screen on top has a problemPanel, since the item found is used
    // directly.
    bool problemShown() const { return find("problemPanel")->isVisible(); }
    // Empty when nothing has the focus, and also when the focused item has no object name.
    QString focusedName() const
    {
        QQuickItem *item = window()->activeFocusItem();
        return item ? item->objectName() : QString();
    }
    // The list row that holds the focused control.
    QString focusedRow() const
    {
        // Climbs the visual parents from the focused control to the nearest one named as a row.
        // "backupRow1" is the row at index 1, the second in the list. With the focus outside the
        // list the climb ends at the window's root and the answer is empty.
        for (QQuickItem *item = window()->activeFocusItem(); item; item = item->parentItem())
            if (item->objectName().startsWith(QLatin1String("backupRow")))
                return item->objectName();
        return {};
    }
    // The key goes to the window, so it reaches whatever has the focus. The short wait runs the
    // event loop, letting the focus settle before the test looks or presses again.
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(window(), key, modifiers);
        QTest::qWait(20);
    }
    // "manual-save" with "20250314_101500" gives
    // backups/manual-save/20250314_101500_savefile/profile.dat. The page later shows that stamp as
    // 14 Mar 2025, 10:15:00.
    void writeBackup(const char *kindFolder, const char *timestamp)
    {
        writeFile(m_dir.filePath(QStringLiteral("backups/%1/%2_savefile/profile.dat")
                                     .arg(QLatin1String(kindFolder), QLatin1String(timestamp))),
            "lap times");
    }
    static QCoro::Task<ManualBackupResult> failingBackup(std::string reason)
    {
        throw backup::BackupFailure(backup::BackupFailure::Reason::OutOfSpace, reason);
        // Not reached, yet needed: co_return is what makes this function a coroutine. The
        // exception is then kept in the task and comes out where the task is awaited, instead of
        // leaving the call itself.
        co_return {};
    }
    static QCoro::Task<ManualBackupResult> goodBackup() { co_return ManualBackupResult {}; }
};

} // namespace

TEST_F(NeverStuckTest, LaunchingWithASavedPathGoneSaysWhichAndWhatToDo)
{
    startDashboard();
    // Removed only after the dashboard is up, so it is the launch that has to find the folder
    // gone, not the check at the start.
    QDir(saves()).removeRecursively();
    // Begun just before the click, so the lines gathered belong to the launch and not to the app's
    // start.
    LogCapture log;
    click("mainButton");
    ASSERT_TRUE(waitUntil([this] { return problemShown(); }));
    EXPECT_EQ(textOf("problemText"),
        "The game was not started. The save folder " + saves()
            + " cannot be found. Connect its drive, or choose another folder.");
    EXPECT_TRUE(std::any_of(log.lines().begin(), log.lines().end(),
        [](const QString &line) { return line.startsWith("Game not launched: The save folder "); }));
    EXPECT_EQ(textOf("gameStatusValue"), "STOPPED");
}

TEST_F(NeverStuckTest, AMissingSaveFolderLeadsToTheBackupsWhereARestoreCanStart)
{
    // With the short recheck the page notices within the last wait of this test that the backup
    // folder has gone.
    SetupScreenState::setRecheckPeriod(50ms);
    makeExistingPaths();
    writeBackup("manual-save", "20250314_101500");
    writeConfig(game(), saves(), backups(), "5");
    // The saves go before the start and the backup stays, so the app opens on the setup view with
    // something left to restore.
    QDir(saves()).removeRecursively();
    startApp();
    ASSERT_EQ(rootContent(), "setup");
    // The stated welcome; the banner says what is missing and what to do.
    EXPECT_EQ(textOf("setupHeading"), "Welcome to Kestrane");
    EXPECT_TRUE(find("missingPathBanner")->isVisible());
    ASSERT_TRUE(find("openBackupsButton")->isVisible());
    click("openBackupsButton");
    ASSERT_TRUE(waitForTop("backupsScreen"));
    QQuickItem *list = find("backupList");
    ASSERT_TRUE(waitUntil([list] { return list->property("count").toInt() == 1; }));
    QTest::qWait(50);
    EXPECT_TRUE(isEnabled("restoreButton"));

    // Without the backup folder there is nothing to open.
    click("backButton");
    ASSERT_TRUE(waitForTop("setupScreen"));
    QDir(backups()).removeRecursively();
    // Nothing is pressed here: the periodic recheck alone has to hide the button.
    EXPECT_TRUE(waitUntil([this] { return !find("openBackupsButton")->isVisible(); }));
}

TEST_F(NeverStuckTest, ADriveThatComesBackLeavesTheSetupViewWithoutARestart)
{
    SetupScreenState::setRecheckPeriod(50ms);
    makeExistingPaths();
    // The game and its backups on a drive that is not plugged in: neither play nor backups.
    const QString unpluggedGame = path("Drive E/Games/forzahorizon6.exe");
    const QString unplugged = path("Drive E/Backups");
    // Only the saves exist at this point, so the game and the backup folder are both missing when
    // the app starts.
    writeConfig(unpluggedGame, saves(), unplugged, "5");
    startApp();
    ASSERT_EQ(rootContent(), "setup");
    ASSERT_TRUE(find("missingPathBanner")->isVisible());
    EXPECT_FALSE(find("openBackupsButton")->isVisible()); // the backup folder is one of those gone
    // The drive comes back with the backups first: they can be taken, the dashboard serves.
    QDir().mkpath(unplugged);
    // The game file is still missing: saves and a backup folder are enough for the dashboard. No
    // button is pressed, so the change comes from the recheck.
    EXPECT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
}

TEST_F(NeverStuckTest, FoldersThatOverlapCannotBeSaved)
{
    makeExistingPaths();
    // Started without a config, so the setup page opens and saveDirectory() has no value until a
    // save succeeds.
    startApp();
    const QString inside = saves() + QDir::separator() + "backups";
    QDir().mkpath(inside);
    struct Case {
        QString backups;
        const char *why;
    };
    // The overlap is tried all three ways: backups below the saves, both the same folder, and
    // backups above the saves. The same folder counts as backups inside the saves.
    const Case cases[] = {
        { inside, "Backups would be stored inside the saves." },
        { saves(), "Backups would be stored inside the saves." },
        { path("game"), "The saves are inside the backup folder." },
    };
    for (const Case &c : cases) {
        // Names the folder of the current case in a failure, as the checks below are shared by the
        // three.
        SCOPED_TRACE(c.backups.toStdString());
        typeInto("exeField", game());
        typeInto("saveDirField", saves());
        typeInto("backupDirField", c.backups);
        EXPECT_FALSE(isEnabled("saveButton"));
        EXPECT_TRUE(waitUntil([&] { return textOf("backupDirProblem") == c.why; }));
        // Calls save() directly, because the disabled button would swallow a click. The refusal
        // has to hold in the state object too, not only in the page.
        state<SetupScreenState>("setupState")->save();
        // Lets the workers and the backup queue finish, so that a write begun by save() would show
        // in the next check.
        settle();
        EXPECT_FALSE(app().config()->saveDirectory().has_value()); // nothing was written
    }
}

// A hand-edited file can still name overlapping folders: each copy checks again, first.
TEST_F(NeverStuckTest, ACopyBetweenOverlappingFoldersIsRefusedBeforeAByteIsWritten)
{
    makeExistingPaths();
    const QString inside = saves() + QDir::separator() + "backups";
    QDir().mkpath(inside);
    // Writing the settings file goes round the setup page, which would not save these folders. All
    // the paths exist, so the app still opens on the dashboard.
    writeConfig(game(), saves(), inside, "5");
    startApp();
    ASSERT_EQ(rootContent(), "dashboard");
    click("manualBackupButton");
    ASSERT_TRUE(waitUntil([this] { return problemShown(); }));
    EXPECT_TRUE(textOf("problemText")
                    .startsWith("Manual backup failed: the backup folder " + inside + " is inside the save folder "
                        + saves() + ": choose a backup folder outside it in Settings."))
        << textOf("problemText").toStdString();
    // The folder was made empty above, so an entry here would be something the refused copy left
    // behind.
    EXPECT_EQ(QDir(inside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    EXPECT_EQ(textOf("sessionBackupsValue"), "0");
}

TEST_F(NeverStuckTest, TheLastBackupCardShowsTheNewestBackupOnTheDriveWithItsAge)
{
    makeExistingPaths();
    writeBackup("first-boot", "20260313_090000");
    writeBackup("manual-save", "20260314_113000");
    writeBackup("before-restore", "20260314_114000"); // the saves as they were, not a backup
    // Incomplete copies were said not to count; one that only kept a file in use did count.
    writeBackup("manual-save", "20260314_114100");
    // The list of missing files lies beside the backup folder and shares its name up to
    // "_savefile". The wording decides: a file held back by permissions makes the copy incomplete,
    // while one in use by another program, as for 11:35 below, lets it count.
    writeFile(backups() + "/manual-save/20260314_114100_savefile.missing.txt",
        "career/b.dat\tits permissions do not allow it\n");
    writeBackup("first-boot", "20260314_114200");
    writeFile(backups() + "/first-boot/20260314_114200_savefile.missing.txt", "# not copied\n");
    writeBackup("manual-save", "20260314_113500");
    writeFile(backups() + "/manual-save/20260314_113500_savefile.missing.txt", "a.dat\tin use by another program\n");
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    // At 11:42:30 every backup above lies in the past, so none is passed over for being in the
    // future. Leaving out 11:40, 11:41 and 11:42 makes 11:35:00 the newest that counts, 7 min 30 s
    // old, and the half minute is dropped.
    dashboard()->setClock([] { return QDateTime(QDate(2026, 3, 14), QTime(11, 42, 30)); });
    ASSERT_TRUE(waitUntil([this] { return textOf("lastBackupValue") == "11:35:00"; }))
        << textOf("lastBackupValue").toStdString();
    EXPECT_EQ(textOf("lastBackupDetail"), "Today \u00b7 7 min ago");
    EXPECT_EQ(textOf("sessionBackupsValue"), "0"); // the session's own count is unchanged
}

// The day goes by the calendar and the age by the time elapsed, so a backup of 17 h ago can be
// "Yesterday" while one of 11 h ago is "Today".
TEST(LastBackupText, DayAndAgeReadAsAPlayerSaysThem)
{
    const QDateTime now(QDate(2026, 3, 14), QTime(11, 42, 30));
    struct Case {
        QDateTime time;
        const char *day, *age;
    };
    // Ages are cut down, not rounded: from 18:02 to 11:42:30 the next day is 17 h 40 min and reads
    // 17 h. The year is added only when it differs from the current one. From 31 Dec 2022 to 14
    // Mar 2026 is 1,096 days to the end of 2025 plus 73, so 1,169, with a thousands separator.
    const Case cases[] = {
        { QDateTime(QDate(2026, 3, 14), QTime(11, 42, 10)), "Today", "just now" },
        { QDateTime(QDate(2026, 3, 14), QTime(0, 5, 0)), "Today", "11 h ago" },
        { QDateTime(QDate(2026, 3, 13), QTime(18, 2, 0)), "Yesterday", "17 h ago" },
        { QDateTime(QDate(2026, 3, 1), QTime(7, 4, 9)), "1 Mar", "13 days ago" },
        { QDateTime(QDate(2022, 12, 31), QTime(7, 4, 9)), "31 Dec 2022", "1,169 days ago" },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(backupDayText(c.time, now), c.day);
        EXPECT_EQ(backupAgeText(c.time, now), c.age);
    }
}

TEST_F(NeverStuckTest, AProblemStaysUntilDismissedOrAGoodCopyFollows)
{
    startDashboard();
    EXPECT_FALSE(problemShown());
    // Stands in for the real copy, so the failure is the same on any machine. The file path in its
    // message is there to prove that the panel leaves it out.
    dashboard()->setManualBackup(
        [] { return failingBackup("The backup drive is full (/media/e/manual/profile.dat)"); });
    click("manualBackupButton");
    ASSERT_TRUE(waitUntil([this] { return problemShown(); }));
    // The reason and the next step, and never the file that was being written (the drive is
    // named where the backup folder is not on the root file system).
    const QString told = textOf("problemText");
    EXPECT_TRUE(told.startsWith("Manual backup failed: the backup drive ")) << told.toStdString();
    EXPECT_TRUE(
        told.endsWith("is full. Free up space or choose another backup folder in Settings. Earlier backups are kept."))
        << told.toStdString();
    EXPECT_FALSE(told.contains("profile.dat")) << told.toStdString();
    EXPECT_FALSE(message().has_value()); // not a bar that goes after 4 s
    click("dismissProblemButton");
    EXPECT_TRUE(waitUntil([this] { return !problemShown(); }));

    // A second failure has to raise the panel again: dismissing answers one problem, not those
    // that follow.
    click("manualBackupButton");
    ASSERT_TRUE(waitUntil([this] { return problemShown(); }));
    dashboard()->setManualBackup([] { return goodBackup(); });
    // A good copy answers the problem.
    dashboard()->setFactsOverride([](DashboardFacts facts) {
        facts.totalBackups += 1;
        facts.newestCountedCopy += 1;
        return facts;
    });
    EXPECT_FALSE(problemShown());
}

TEST_F(NeverStuckTest, AGameThatRunsUnprotectedNeverReadsStopped)
{
    startDashboard();
    // Sets both flags on the facts without starting a game. RUNNING has to win over the missing
    // protection, which is told in the note beside it.
    dashboard()->setFactsOverride([](DashboardFacts facts) {
        facts.gameRunning = true;
        facts.unprotected = true;
        return facts;
    });
    EXPECT_EQ(textOf("gameStatusValue"), "RUNNING");
    EXPECT_EQ(textOf("gameStatusNote"), "Unprotected");
    EXPECT_TRUE(find("gameStatusNote")->isVisible());
}

TEST(PlayerWords, AFullDriveIsNamedByItsDriveAndSaysWhatToDo)
{
    QTemporaryDir dir;
    // Builds the name the message should use from the volume that holds the temporary folder.
    // "C:\" loses its separator and gives "C:". A lone "/" is kept by the size check and then
    // gives no name at all, so the text reads "the backup drive is full".
    QString drive = QDir::toNativeSeparators(QStorageInfo(dir.path()).rootPath());
    if (drive.size() > 1 && (drive.endsWith('/') || drive.endsWith('\\')))
        drive.chop(1);
    const QString named = drive == "/" ? QString() : drive + " ";
    const std::string folder = dir.path().toStdString();
    using Reason = backup::BackupFailure::Reason;
    // The figures, as the space check finds them; the file being written, never.
    const backup::SpaceShortfall lacking { 1200ull << 20, 300ull << 20 };
    // The free space stands only in the figures, not in the message, so it must come from there.
    // Units step by 1024: 300 << 20 bytes reads 300 MB, and 1200 << 20 is about 1.17 GB, which
    // reads 1.2 GB.
    EXPECT_EQ(reasonText(Failure { Reason::OutOfSpace, "The backup drive is full: 1.2 GB needed", lacking }, folder),
        "the backup drive " + named
            + "is full: 1.2 GB needed, 300 MB free. Free up space or choose another backup folder in Settings");
    // Without figures the sentence is shorter, and the file path in brackets is dropped.
    EXPECT_EQ(reasonText(Failure { Reason::OutOfSpace, "The backup drive is full (" + folder + "/manual-save/a.dat)",
                             std::nullopt },
                  folder),
        "the backup drive " + named + "is full. Free up space or choose another backup folder in Settings");
    // Other failures keep the room's own words.
    EXPECT_EQ(reasonText(Failure { Reason::Device, "The backup drive failed.", std::nullopt }, folder),
        "the backup drive failed");
}

TEST_F(NeverStuckTest, TabReachesTheButtonsOfTheHighlightedRowAndADialogGivesTheFocusBack)
{
    makeExistingPaths();
    writeBackup("manual-save", "20250314_101500");
    writeBackup("manual-save", "20250314_101600");
    writeBackup("manual-save", "20250314_101700");
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    click("backupsButton");
    ASSERT_TRUE(waitForTop("backupsScreen"));
    QQuickItem *list = find("backupList");
    ASSERT_TRUE(waitUntil([list] { return list->property("count").toInt() == 3; }));
    // The keys below go to whatever has the focus, so the list must hold it first or Down would
    // not move the highlight.
    ASSERT_TRUE(waitUntil([list] { return list->hasActiveFocus(); }));
    QTest::qWait(50);

    press(Qt::Key_Down);
    // The highlight starts at index 0 and Down moves it to the middle row, so a Tab that went to
    // the first or last row's buttons would be noticed.
    ASSERT_EQ(list->property("currentIndex").toInt(), 1);
    const char *order[] = { "verifyButton", "openFolderButton", "deleteButton", "restoreButton" };
    for (const char *button : order) {
        press(Qt::Key_Tab);
        EXPECT_EQ(focusedName(), button);
        // The buttons have the same names in the other rows, so the row has to be checked as well
        // as the button.
        EXPECT_EQ(focusedRow(), "backupRow1") << button;
    }
    // Past the row's last button the keys go on round the page, to Back; the highlight stays.
    press(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "backButton");
    EXPECT_EQ(list->property("currentIndex").toInt(), 1);

    // The Delete of that row asks; Esc keeps the backup and the keys stay on that button.
    press(Qt::Key_Backtab);
    // Going back from Back enters the highlighted row at its last button, since leaving the row
    // did not move the highlight.
    ASSERT_EQ(focusedName(), "restoreButton");
    press(Qt::Key_Backtab);
    ASSERT_EQ(focusedName(), "deleteButton");
    ASSERT_EQ(focusedRow(), "backupRow1");
    // Looked up as a plain QObject: a Qt Quick dialog is a popup and not an item, so find() cannot
    // return it.
    auto *dialog = topScreen()->findChild<QObject *>(QStringLiteral("deleteDialog"));
    press(Qt::Key_Space);
    // "opened" turns true only once the dialog has finished appearing, so Escape is not sent
    // halfway through. "visible" turns false after it has finished closing.
    ASSERT_TRUE(waitUntil([dialog] { return dialog->property("opened").toBool(); }));
    press(Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([dialog] { return !dialog->property("visible").toBool(); }));
    // The focus may return a little after the dialog closes, hence the wait. The button and its
    // row are checked together, since the other rows have a deleteButton too.
    EXPECT_TRUE(waitUntil([this] { return focusedName() == "deleteButton" && focusedRow() == "backupRow1"; }))
        << focusedName().toStdString() << " in " << focusedRow().toStdString();
}

TEST_F(NeverStuckTest, SettingsFromTheDashboardAreTheSetupViewAndASaveJustClosesThem)
{
    startDashboard();
    click("settingsButton");
    ASSERT_TRUE(waitForTop("setupScreen"));
    EXPECT_EQ(textOf("setupHeading"), "Welcome to Kestrane");
    EXPECT_EQ(textOf("setupInstructions"),
        "Please configure the paths to continue. These will be saved for future launches.");
    EXPECT_TRUE(drawnTexts(topScreen()).contains("Kestrane - Setup"));
    // Nothing was edited, and a save of the same valid paths still closes the page.
    state<SetupScreenState>("setupState")->save();
    ASSERT_TRUE(waitForTop("dashboardScreen"));
    // The view closing is the answer.
    EXPECT_FALSE(message().has_value());
}

TEST_F(NeverStuckTest, TheSetupPageKeepsTheFocusedControlInView)
{
    startApp();
    window()->resize(640, 480);
    ASSERT_TRUE(waitUntil([this] { return window()->height() == 480; }));
    // Paths that are there: one marked wrong would keep the button disabled.
    makeExistingPaths();
    typeInto("exeField", game());
    typeInto("saveDirField", saves());
    typeInto("backupDirField", backups());
    QQuickItem *field = find("exeField");
    // typeInto() left the focus in the last field. Starting again from the first makes the page
    // follow the focus down the form.
    field->forceActiveFocus();
    // Tab down to the button at the bottom of the form, below the fold at this size.
    for (int i = 0; i < 12 && focusedName() != "saveButton"; ++i)
        press(Qt::Key_Tab);
    // The loop stops after 12 presses, so a button that Tab cannot reach fails here instead of
    // looping without end.
    ASSERT_EQ(focusedName(), "saveButton");
    QQuickItem *button = find("saveButton");
    EXPECT_TRUE(waitUntil([&] {
        // Both edges are measured in window coordinates: the whole button must lie between 0 and
        // the window's height. It is polled because the page may still be scrolling.
        const QPointF bottom = button->mapToScene({ 0, button->height() });
        return bottom.y() <= window()->height() && button->mapToScene({ 0, 0 }).y() >= 0;
    }));
}

TEST_F(NeverStuckTest, AtTheSmallestSizeABackupsTimeIsNeverCut)
{
    makeExistingPaths();
    writeBackup("manual-save", "20250314_101500");
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    window()->resize(640, 480);
    ASSERT_TRUE(waitUntil([this] { return window()->width() == 640; }));
    click("backupsButton");
    ASSERT_TRUE(waitForTop("backupsScreen"));
    ASSERT_TRUE(waitUntil([this] { return find("backupList")->property("count").toInt() == 1; }));
    QTest::qWait(50);
    // At the smallest size, and at what a scaled screen with a panel leaves (640 x 371).
    for (const QSize size : { QSize(640, 480), QSize(640, 371), QSize(560, 371) }) {
        // The minimum is lowered first, as the window's own minimum could otherwise hold back the
        // smaller sizes.
        window()->setMinimumSize(size);
        window()->resize(size);
        ASSERT_TRUE(waitUntil([&] { return window()->size() == size; }));
        QTest::qWait(50);
        const std::pair<const char *, const char *> labels[]
            = { { "backupTime", "10:15:00" }, { "backupDate", "14 Mar 2025" } };
        for (const auto &[name, text] : labels) {
            QQuickItem *label = find(name);
            ASSERT_TRUE(label);
            EXPECT_EQ(label->property("text").toString(), text);
            EXPECT_FALSE(label->property("truncated").toBool()) << name << " at " << size.width();
            // The implicit width is what the text needs on one line, so a narrower label would be
            // squeezing it.
            EXPECT_GE(label->width(), label->property("implicitWidth").toReal()) << name;
            // Wholly left of the row's buttons.
            const qreal right = label->mapToScene({ label->width(), 0 }).x();
            // Compared in window coordinates, because the label and the button may have different
            // parents.
            EXPECT_LE(right, find("verifyButton")->mapToScene({ 0, 0 }).x()) << name << " at " << size.width();
        }
    }
}

TEST_F(NeverStuckTest, AtTheSmallestSizeTheLongestLastBackupIsWhole)
{
    startDashboard();
    window()->resize(640, 480);
    ASSERT_TRUE(waitUntil([this] { return window()->width() == 640; }));
    const QDate day(2026, 3, 14);
    dashboard()->setClock([day] { return QDateTime(day, QTime(8, 0)); });
    dashboard()->setFactsOverride([day](DashboardFacts facts) {
        // One second before midnight gives a wide time and the long word "Yesterday". At 08:00:00
        // that is 8 h and 1 s ago, so it reads 8 h. The six-digit count tries the third value in
        // the same way.
        facts.lastBackupTime = QDateTime(day.addDays(-1), QTime(23, 59, 59));
        facts.totalBackups = 123456;
        return facts;
    });
    QTest::qWait(50);
    EXPECT_EQ(textOf("lastBackupValue"), "23:59:59");
    EXPECT_EQ(textOf("lastBackupDetail"), "Yesterday \u00b7 8 h ago");
    for (const char *value : { "lastBackupValue", "lastBackupDetail", "sessionBackupsValue" })
        EXPECT_FALSE(find(value)->property("truncated").toBool()) << value;
}

TEST_F(NeverStuckTest, TheBackupsPageCountsInGoodEnglishAndRestoresOnASolidCard)
{
    makeExistingPaths();
    writeBackup("manual-save", "20250314_101500");
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    click("backupsButton");
    ASSERT_TRUE(waitForTop("backupsScreen"));
    // Only the start of the line is compared, since the size after it depends on the files. One
    // backup is used on purpose, to get the singular.
    EXPECT_TRUE(waitUntil([this] { return textOf("spaceLine").startsWith("1 backup takes "); }))
        << textOf("spaceLine").toStdString();
    // "Restoring…" is drawn on an opaque card, not over the rows' own texts.
    EXPECT_EQ(find("restorePanel")->property("color").value<QColor>().alpha(), 255);
}
