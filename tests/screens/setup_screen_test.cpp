/*
 * Drives the setup form in the running program by typing into named fields and clicking, and
 * checks which input may be saved, what a save stores and which view follows. Settings files and
 * existing folders are put in place before startApp(), because they decide the starting view and
 * what the form is filled with. Results are read from the view, from app().config() and from the
 * settings file's text, mostly through waitUntil, since an action is answered some turns of the
 * event loop after the click. Loops that restart the program call endApp() before they write the
 * next settings, so that each round loads its own file.
 */
#include "app/setup_screen_state.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/file_system_faults.h"
#include "support/test_support.h"

#include <QColor>
#include <QDir>
#include <QFont>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// Adds a way to fill the path fields together and a raw view of the settings file, so that what
// reached the disk can be told from what the configuration holds in memory.
class SetupScreenTest : public ScreenTest {
protected:
    // Leaves the interval and the launch switch alone: a first-run test that types no interval
    // saves the 5 already shown. The fields change one after the other, so the form passes through
    // mixtures of old and new paths, and a check on the outcome has to wait for the last one.
    void fillPaths(const QString &gameFile, const QString &saveDir, const QString &backupDir)
    {
        typeInto("exeField", gameFile);
        typeInto("saveDirField", saveDir);
        typeInto("backupDirField", backupDir);
    }
    // Reads the disk anew at each call, so a copy taken earlier can be compared with a later one
    // to show that nothing was written.
    QString iniText() const { return QString::fromUtf8(readFile(m_dir.filePath(ConfigManager::fileName))); }
};

} // namespace

TEST_F(SetupScreenTest, FirstRunShowsEmptyPathsFiveMinutesAndADisabledSave)
{
    // No settings file was written before this, which is what makes it a first run.
    startApp();
    EXPECT_EQ(rootContent(), "setup");
    for (const char *field : { "exeField", "saveDirField", "backupDirField" })
        EXPECT_EQ(textOf(field), "") << field;
    EXPECT_EQ(textOf("intervalField"), "5");
    EXPECT_TRUE(find("launchSwitch")->property("checked").toBool());
    EXPECT_FALSE(isEnabled("saveButton"));
    EXPECT_FALSE(find("backButton")->isVisible()); // nothing to go back to
}

// Every row retypes all four fields, so no row depends on the text the one before it left behind.
TEST_F(SetupScreenTest, SaveIsEnabledExactlyByTheFieldRules)
{
    // The paths must be real before they are typed: the rules look at the disk as well as at the
    // text, as the rows with a folder given as the game or a path that is gone show.
    makeExistingPaths();
    startApp();
    struct Case {
        QString exe, saves, backups;
        const char *interval;
        bool enabled;
    };
    // Spaces around a number do no harm (" 7 " can be saved), but a path of spaces alone counts as
    // no path. A backup path that is missing still allows the save, while a missing game or save
    // folder does not.
    const Case cases[] = {
        // The interval's own rule has its table beside the interval's problem line.
        { game(), saves(), backups(), " 7 ", true },
        { game(), saves(), backups(), "0", false },
        { game(), saves(), saves(), "5", false }, // the same folder for saves and backups
        { game(), saves(), saves() + "/b", "5", false }, // backups inside the saves
        { "", saves(), backups(), "5", false },
        { game(), "", backups(), "5", false },
        { game(), saves(), "", "5", false },
        // What is already marked wrong beside its field is not saved.
        { saves(), saves(), backups(), "5", false }, // a folder given as the game
        { game(), game(), backups(), "5", false }, // a file given as the saves
        { path("gone.exe"), saves(), backups(), "5", false },
        { game(), path("gone"), backups(), "5", false },
        { game(), "   ", backups(), "5", false },
        { game(), saves(), game(), "5", false }, // a file given as the backup folder
        // A backup folder that does not exist yet can be made: the save asks first.
        { game(), saves(), path("new backups"), "5", true },
    };
    for (const Case &c : cases) {
        fillPaths(c.exe, c.saves, c.backups);
        typeInto("intervalField", c.interval);
        // Waits for the expected state, enabled or disabled, because the button may follow the
        // last keystroke with a delay. The row's values are printed on failure, as the line number
        // is the same for all of them.
        EXPECT_TRUE(waitUntil([&] { return isEnabled("saveButton") == c.enabled; }))
            << c.exe.toStdString() << "|" << c.saves.toStdString() << "|" << c.backups.toStdString() << "|"
            << c.interval;
    }
}

TEST_F(SetupScreenTest, SavingOnFirstRunSwitchesToTheDashboardWithoutAPageTransition)
{
    makeExistingPaths();
    startApp();
    fillPaths(game(), saves(), backups());
    // The spaces must not reach the file: the number 7 is expected from the configuration and in
    // the file's text.
    typeInto("intervalField", " 7 ");
    // The switch is on at a first run, so one click turns it off and the saved value becomes
    // false.
    click("launchSwitch");
    click("saveButton");
    ASSERT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
    // Depth 1 means that the dashboard took the place of the setup view. Settings opened from the
    // dashboard lie on top of it at depth 2.
    EXPECT_EQ(pageDepth(), 1);
    EXPECT_EQ(topScreen()->objectName(), "dashboardScreen");
    EXPECT_EQ(*app().config()->backupIntervalMinutes(), 7);
    EXPECT_FALSE(app().config()->backupOnLaunch());
    EXPECT_TRUE(iniText().contains("BackupIntervalMinutes = 7"));
    EXPECT_FALSE(message());
}

TEST_F(SetupScreenTest, AMissingBackupFolderIsCreatedOnlyAfterAsking)
{
    // An empty text asks for the line to be hidden, any other for a visible line with exactly that
    // text. The item is looked up again at each poll, and one that is not found counts as not yet
    // shown.
    const auto problemShown = [this](const char *name, const QString &text) {
        return waitUntil([=, this] {
            QQuickItem *line = find(name);
            return line && (text.isEmpty() ? !line->isVisible() : line->isVisible() && line->property("text") == text);
        });
    };
    makeExistingPaths();
    startApp();
    const QString fresh = path("Backups/Forza");
    fillPaths(game(), saves(), fresh);
    typeInto("intervalField", "10");
    EXPECT_TRUE(problemShown("backupDirProblem", "This path does not exist."));
    // Sought as a plain QObject because a Qt Quick popup is not an item. One lookup serves both
    // rounds, since cancelling leaves the same setup screen on top.
    QObject *dialog = topScreen()->findChild<QObject *>("createFolderDialog");
    ASSERT_TRUE(dialog);

    // Cancel: nothing is made, nothing saved, the form stays as typed.
    click("saveButton");
    // "opened" turns true only when the opening transition is over, so the picture and the answer
    // below meet a finished dialog.
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    saveShot(window(), "setup-create-backup-folder.png");
    // The question shows the path with the system's own separators, while the field and the
    // configuration keep the forward slashes that were typed.
    EXPECT_TRUE(dialog->findChild<QObject *>("createFolderText")
                    ->property("text")
                    .toString()
                    .startsWith(QDir::toNativeSeparators(fresh) + " does not exist yet."));
    // Calls the dialog's own reject(), with no need to find its button. "visible" turns false only
    // after the closing transition, which is why the checks wait for it.
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_FALSE(QFileInfo::exists(fresh));
    // Still without a value: the refused question must leave the configuration as empty as the
    // disk.
    EXPECT_FALSE(app().config()->backupDirectory());
    EXPECT_EQ(rootContent(), "setup");
    EXPECT_EQ(textOf("backupDirField"), fresh);

    // Create: the folder is made, the settings saved, and the dashboard follows.
    click("saveButton");
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
    EXPECT_TRUE(QFileInfo(fresh).isDir());
    EXPECT_EQ(*app().config()->backupDirectory(), fresh);
    EXPECT_EQ(*app().config()->backupIntervalMinutes(), 10);
}

TEST_F(SetupScreenTest, AConfigurationWithoutAGamePathFillsNothing)
{
    // Interval 9 and a launch backup turned off both differ from the first-run values, 5 and on,
    // so a value taken from this file would show in the form.
    writeFile(m_dir.filePath(ConfigManager::fileName),
        "[Paths]\nSaveDirectory = /s\nBackupDirectory = /b\nBackupIntervalMinutes = 9\nBackupOnLaunch = false\n");
    startApp();
    EXPECT_EQ(textOf("saveDirField"), "");
    EXPECT_EQ(textOf("intervalField"), "5");
    EXPECT_TRUE(find("launchSwitch")->property("checked").toBool());
}

TEST_F(SetupScreenTest, AGamePathAloneFillsTheFormOnce)
{
    // Nothing creates this file: the form shows the saved text whether or not the path exists. The
    // keys left out give empty fields and the interval 5.
    writeFile(m_dir.filePath(ConfigManager::fileName), "[Paths]\nGameExecutablePath = /games/fh6.exe\n");
    startApp();
    EXPECT_EQ(textOf("exeField"), "/games/fh6.exe");
    EXPECT_EQ(textOf("saveDirField"), "");
    EXPECT_EQ(textOf("intervalField"), "5");

    // Typed text survives later notifications of the configuration.
    typeInto("saveDirField", "typed");
    // Saves past the form, straight into the configuration, with other values than the form shows.
    // The form must keep both the typed save folder and the game path it was filled with.
    runTask([this] { return app().config()->savePaths("/other.exe", "x", "y", 3, true); });
    EXPECT_EQ(textOf("saveDirField"), "typed");
    EXPECT_EQ(textOf("exeField"), "/games/fh6.exe");
}

TEST_F(SetupScreenTest, SettingsFromTheDashboardShowTheSavedValuesAndBackDoesNotSave)
{
    makeExistingPaths();
    // Interval 12 and the switch off are not the first-run values, so seeing them proves that they
    // were loaded.
    writeConfig(game(), saves(), backups(), "12", false);
    startApp();
    ASSERT_EQ(rootContent(), "dashboard");
    // Compared with the file's whole text after going back, which would reveal a write even if the
    // interval alone came out unchanged.
    const QString before = iniText();

    click("settingsButton");
    // Both conditions are needed: the depth says that a page was added above the dashboard, the
    // name says which one.
    ASSERT_TRUE(waitUntil([this] { return pageDepth() == 2 && topScreen()->objectName() == "setupScreen"; }));
    EXPECT_EQ(textOf("exeField"), game());
    EXPECT_EQ(textOf("saveDirField"), saves());
    EXPECT_EQ(textOf("backupDirField"), backups());
    EXPECT_EQ(textOf("intervalField"), "12");
    EXPECT_FALSE(find("launchSwitch")->property("checked").toBool());

    // An edit that is left unsaved. It must reach neither the configuration nor the form when the
    // settings are opened again.
    typeInto("intervalField", "30");
    ASSERT_TRUE(find("backButton")->isVisible());
    click("backButton");
    ASSERT_TRUE(waitUntil([this] { return pageDepth() == 1; }));
    EXPECT_EQ(topScreen()->objectName(), "dashboardScreen");
    EXPECT_EQ(*app().config()->backupIntervalMinutes(), 12);
    EXPECT_EQ(iniText(), before);

    // Each opening starts from the saved values again.
    click("settingsButton");
    ASSERT_TRUE(waitUntil([this] { return pageDepth() == 2 && topScreen()->objectName() == "setupScreen"; }));
    EXPECT_EQ(textOf("intervalField"), "12");
}

TEST_F(SetupScreenTest, SavingFromTheDashboardClosesTheSettingsWhereverTheyLead)
{
    // A backup folder that is not there yet is made after asking; either way the settings
    // close onto the dashboard, and closing is the whole answer.
    for (const bool backupFolderExists : { true, false }) {
        SCOPED_TRACE(backupFolderExists ? "existing folder" : "new folder");
        // Ends the program of the round before, which would otherwise still run on the old
        // settings while new ones are written. The first round gets here before any program was
        // started.
        endApp();
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), "5");
        startApp();
        click("settingsButton");
        ASSERT_TRUE(waitUntil([this] { return pageDepth() == 2 && topScreen()->objectName() == "setupScreen"; }));
        // Made in both rounds but chosen only in the first. "gone" is not made here, so choosing
        // it brings up the question.
        QDir().mkpath(path("elsewhere"));
        const QString target = backupFolderExists ? path("elsewhere") : path("gone");
        typeInto("backupDirField", target);
        ASSERT_TRUE(waitUntil([this] { return isEnabled("saveButton"); }));
        click("saveButton");
        if (!backupFolderExists) {
            // Looked up in every round, since each one starts a new program with its own dialog.
            QObject *dialog = topScreen()->findChild<QObject *>("createFolderDialog");
            ASSERT_TRUE(dialog);
            ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
            QMetaObject::invokeMethod(dialog, "accept");
        }
        ASSERT_TRUE(waitUntil([this] { return pageDepth() == 1; }));
        EXPECT_EQ(rootContent(), "dashboard");
        EXPECT_EQ(*app().config()->backupDirectory(), target);
        // In the second round this shows that accepting the question made the folder, not just
        // that its path was saved.
        EXPECT_TRUE(QFileInfo(target).isDir());
        EXPECT_FALSE(message());
    }
}

// The form takes the interval by the settings file's rule, so that whatever the file holds
// is saved back as it loaded.
TEST_F(SetupScreenTest, TheIntervalIsSavedByTheSettingsFilesRule)
{
    struct Case {
        const char *inFile;
        const char *shown;
        const char *typed; // nothing: saved as shown
        qint64 saved;
    };
    // The first two rows save what was loaded: 2000 is not cut to a smaller limit, and 0x0A is
    // shown as 10 and written back as 10. The last two type the same kinds of notation into the
    // form: 0x0A again gives 10, and " +7 " gives 7 without its sign and spaces.
    const Case cases[] = {
        { "2000", "2000", nullptr, 2000 },
        { "0x0A", "10", nullptr, 10 },
        { "5", "5", "0x0A", 10 },
        { "5", "5", " +7 ", 7 },
    };
    for (const Case &c : cases) {
        // The std::string in the middle makes this a concatenation; two character pointers cannot
        // be added.
        SCOPED_TRACE(c.inFile + std::string(" ") + (c.typed ? c.typed : ""));
        endApp();
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), c.inFile);
        startApp();
        click("settingsButton");
        ASSERT_TRUE(waitUntil([this] { return pageDepth() == 2 && topScreen()->objectName() == "setupScreen"; }));
        EXPECT_EQ(textOf("intervalField"), c.shown);
        // Without typed text the field stays untouched, so the save stores the value just as the
        // form took it from the file.
        if (c.typed)
            typeInto("intervalField", c.typed);
        ASSERT_TRUE(isEnabled("saveButton"));
        click("saveButton");
        ASSERT_TRUE(waitUntil([this] { return pageDepth() == 1; }));
        EXPECT_EQ(*app().config()->backupIntervalMinutes(), c.saved);
        // The line end belongs to the search: without it "= 10" would also be found in "= 100".
        EXPECT_TRUE(iniText().contains(QStringLiteral("BackupIntervalMinutes = %1\n").arg(c.saved)));
    }
}

TEST_F(SetupScreenTest, SettingsThatCannotBeWrittenSayWhyAndKeepTheForm)
{
    makeExistingPaths();
    // Started before the folder takes the file's place, so that loading sees an ordinary first run
    // and only the save meets the obstacle.
    startApp();
    // A folder where the file should be: the write fails as on a read-only drive.
    QDir().mkpath(m_dir.filePath(ConfigManager::fileName));
    fillPaths(game(), saves(), backups());
    click("saveButton");
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    // Only the beginning is fixed here. On failure the whole message is printed, with the reason
    // that follows it.
    EXPECT_TRUE(message()->startsWith("Settings could not be saved: ")) << message()->toStdString();
    EXPECT_FALSE(messageIsSuccess());
    EXPECT_EQ(rootContent(), "setup");
    EXPECT_EQ(textOf("exeField"), game());
    // The form stays ready for another try with the same values.
    EXPECT_TRUE(isEnabled("saveButton"));
}

TEST_F(SetupScreenTest, ADiskThatFillsDuringTheSaveKeepsTheOldFileAndTheForm)
{
    makeExistingPaths();
    // Settings whose save folder is gone: the setup view shows them.
    writeConfig(game(), path("gone"), backups(), "5");
    // Serves twice: its size sets the limit below, and its bytes are what the file must still hold
    // after the failed save.
    const QByteArray old = readFile(m_dir.filePath(ConfigManager::fileName));
    startApp();
    ASSERT_EQ(rootContent(), "setup");
    fillPaths(game(), saves(), backups());
    {
        // Writes that would make a file longer than the old one fail, as on a full disk.
        FileSizeLimit full(old.size());
        // Without the limit the save would simply succeed, so the test is skipped instead of
        // reporting a failure that says nothing about the program.
        if (!full.isActive())
            GTEST_SKIP() << "the file size limit cannot be set here";
        click("saveButton");
        // Waited for inside the block, because the save may still be writing after the click and
        // the limit must hold until it has answered.
        ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    }
    EXPECT_TRUE(message()->startsWith("Settings could not be saved: Could not write ")) << message()->toStdString();
    EXPECT_FALSE(messageIsSuccess());
    EXPECT_EQ(rootContent(), "setup");
    EXPECT_EQ(textOf("saveDirField"), saves());
    // A failed save may neither shorten the old file nor leave it half replaced, so every byte is
    // compared.
    EXPECT_EQ(readFile(m_dir.filePath(ConfigManager::fileName)), old);
}

// Each row is asked three times, with the answers cancel, failure and a path, and only the last
// may change its field.
TEST_F(SetupScreenTest, PickersFillTheirRowOrSayWhyNot)
{
    startApp();
    struct Case {
        const char *browse, *field, *title;
        bool fileDialog;
    };
    const Case rows[] = {
        { "exeBrowse", "exeField", "Select Forza Horizon 6 Executable or Shortcut", true },
        { "saveDirBrowse", "saveDirField", "Select FH6 Save Directory", false },
        { "backupDirBrowse", "backupDirField", "Select Backup Target Directory", false },
    };
    for (const Case &row : rows) {
        SCOPED_TRACE(row.browse);
        // Cleared so that the counts start again for each row: 1 after the cancelled dialog, 3
        // once all the answers were given.
        m_dialogs.requests.clear();
        typeInto(row.field, "before");

        m_dialogs.answer = FakeFileDialogs::Answer::Cancel;
        click(row.browse);
        // Shows only that the dialog was asked for. An unchanged field cannot be waited for, hence
        // the pause after it.
        ASSERT_TRUE(waitUntil([this] { return m_dialogs.requests.size() == 1; }));
        settle(); // the answer is taken up
        EXPECT_EQ(textOf(row.field), "before");
        EXPECT_FALSE(message());

        m_dialogs.answer = FakeFileDialogs::Answer::Fail;
        click(row.browse);
        ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
        EXPECT_EQ(*message(), "Permission denied or error. Please type the path manually.");
        EXPECT_FALSE(messageIsSuccess());
        EXPECT_EQ(textOf(row.field), "before");
        // Otherwise the next row would still find this message after its cancelled dialog, where
        // none may be shown.
        hideMessage();

        m_dialogs.answer = FakeFileDialogs::Answer::Path;
        // The path contains the field's name, so an answer that landed in another row would be
        // noticed. Nothing creates it: the field takes a picked path as it is.
        m_dialogs.path = path(QString::fromLatin1(row.field) + "/picked");
        click(row.browse);
        ASSERT_TRUE(waitUntil([&] { return textOf(row.field) == m_dialogs.path; }));

        ASSERT_EQ(m_dialogs.requests.size(), 3u);
        // All three requests of a row must carry its title, and a filter only where a file is
        // picked, which is the game's row.
        for (const auto &request : m_dialogs.requests) {
            EXPECT_EQ(request.title, row.title);
            EXPECT_EQ(request.filter.has_value(), row.fileDialog);
        }
    }
    EXPECT_FALSE(message());
}

TEST_F(SetupScreenTest, AnOpenDialogLeavesTheFormUsableAndALateAnswerIsDropped)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    click("settingsButton");
    ASSERT_TRUE(waitUntil([this] { return pageDepth() == 2 && topScreen()->objectName() == "setupScreen"; }));

    // Holds back the fake dialog's answer until open(). m_dialogs keeps a pointer to this local
    // object, so it has to outlive the wait for the answer.
    Gate gate;
    m_dialogs.gate = &gate;
    // A failure is the answer that would be noticed: it puts up a message, while a path could only
    // go into a form that has been closed.
    m_dialogs.answer = FakeFileDialogs::Answer::Fail;
    click("saveDirBrowse");
    ASSERT_TRUE(waitUntil([this] { return m_dialogs.requests.size() == 1; }));
    typeInto("intervalField", "8"); // the window still takes input
    EXPECT_EQ(textOf("intervalField"), "8");

    click("backButton");
    ASSERT_TRUE(waitUntil([this] { return pageDepth() == 1; }));
    gate.open();
    // That no message comes cannot be waited for, so the late answer is given time to arrive
    // before the check.
    settle(); // the dialog's failure arrives
    EXPECT_FALSE(message());
    EXPECT_EQ(*app().config()->backupIntervalMinutes(), 5);
}

TEST_F(SetupScreenTest, PathsMarkedWrongSayWhyBesideTheirFields)
{
    const auto problemShown = [this](const char *name, const QString &text) {
        return waitUntil([=, this] {
            QQuickItem *line = find(name);
            return line && (text.isEmpty() ? !line->isVisible() : line->isVisible() && line->property("text") == text);
        });
    };
    makeExistingPaths();
    startApp();
    fillPaths(game(), saves(), backups());
    EXPECT_TRUE(problemShown("exeProblem", ""));
    // One kind of mistake for each field: a folder as the game, a file as the saves, and a backup
    // folder that does not exist.
    fillPaths(saves(), game(), path("missing"));
    EXPECT_TRUE(problemShown("exeProblem", "This is a folder, not the game's file."));
    EXPECT_TRUE(problemShown("saveDirProblem", "This is a file, not a folder."));
    EXPECT_TRUE(problemShown("backupDirProblem", "This path does not exist."));
    // The first two mistakes are what block the save. A missing backup folder is marked too, but
    // alone it would leave the button enabled.
    EXPECT_FALSE(isEnabled("saveButton"));
    saveShot(window(), "setup-paths-marked-wrong.png");

    // Fixed as the user types; a save with every path right then moves on.
    fillPaths(game(), saves(), backups());
    EXPECT_TRUE(problemShown("exeProblem", ""));
    EXPECT_TRUE(problemShown("saveDirProblem", ""));
    EXPECT_TRUE(problemShown("backupDirProblem", ""));
    ASSERT_TRUE(waitUntil([this] { return isEnabled("saveButton"); }));
    click("saveButton");
    EXPECT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
    EXPECT_FALSE(message());
}

// A drive that is not plugged in is not a first start: the saved settings stay in the
// fields and a banner above them says which path is gone and what to do.
TEST_F(SetupScreenTest, ASavedPathThatIsGoneIsNamedAboveTheForm)
{
    makeExistingPaths();
    // The saves on a drive that is not plugged in: nothing can be backed up or played.
    const QString unplugged = path("Drive E/Saves");
    writeConfig(game(), unplugged, backups(), "5", true);
    startApp();
    // The file holds a game path, yet the program starts in the setup view, because the save
    // folder it names is not there.
    EXPECT_EQ(rootContent(), "setup");
    EXPECT_EQ(textOf("saveDirField"), unplugged);
    ASSERT_TRUE(find("missingPathBanner")->isVisible());
    EXPECT_EQ(textOf("missingPathText"),
        "The save folder " + unplugged + " cannot be found. Connect its drive, or choose another folder.");
    saveShot(window(), "setup-missing-drive.png");

    // Saving it again is refused: the path is marked beside its field, and nothing is written.
    // (The banner pushes the button below the fold of the test window, so the view's action
    // is called.)
    const QByteArray before = iniText().toUtf8();
    state<SetupScreenState>("setupState")->save();
    ASSERT_TRUE(waitUntil([this] { return textOf("saveDirProblem") == "This path does not exist."; }));
    EXPECT_FALSE(isEnabled("saveButton"));
    EXPECT_EQ(iniText().toUtf8(), before);
    EXPECT_EQ(rootContent(), "setup");

    // The drive comes back: the next save continues and the banner has nothing to say.
    QDir().mkpath(unplugged);
    // Removes whatever the refused save may have left on show, so that the last check speaks for
    // the second save alone.
    hideMessage();
    state<SetupScreenState>("setupState")->save();
    ASSERT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
    EXPECT_FALSE(message().has_value());
}

TEST_F(SetupScreenTest, AFirstStartHasNoBanner)
{
    // With no saved settings there is no path that could have gone missing.
    startApp();
    EXPECT_FALSE(find("missingPathBanner")->isVisible());
}

TEST_F(SetupScreenTest, EveryFixedTextIsWordForWord)
{
    startApp();
    // Gathered once and compared as whole strings: a text that merely contains the expected words
    // does not count.
    const QStringList texts = drawnTexts(topScreen());
    for (const char *text : { "Kestrane - Setup", "Welcome to Kestrane",
             "Please configure the paths to continue. These will be saved for future launches.", "Game Executable",
             "(or Shortcut)", "Save Directory", "(GameSave Folder)", "Backup Target Directory", "Enter or pick path...",
             "Warning: Forza Horizon 6 saves can be quite large. Ensure you have a good amount of storage on your "
             "selected backup directory.",
             "Auto-Backup Interval (Minutes)", "e.g. 5", "Backup on Game Launch",
             "Creates a backup immediately when you launch the game.", "Save & Continue" })
        EXPECT_TRUE(texts.contains(QString::fromUtf8(text))) << text;
    // Text on the primary colour is black.
    QQuickItem *save = find("saveButton");
    // Counts the labels that were really compared. If the text or the item's type changed, the
    // loop would check no colour at all and still pass.
    int checked = 0;
    for (QQuickItem *label : save->findChildren<QQuickItem *>())
        if (label->inherits("QQuickText") && label->property("text").toString() == "Save & Continue") {
            ++checked;
            EXPECT_EQ(label->property("color").value<QColor>(), QColor("black"));
        }
    EXPECT_EQ(checked, 1);
}
