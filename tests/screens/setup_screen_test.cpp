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

class SetupScreenTest : public ScreenTest {
protected:
    void fillPaths(const QString &gameFile, const QString &saveDir, const QString &backupDir)
    {
        typeInto("exeField", gameFile);
        typeInto("saveDirField", saveDir);
        typeInto("backupDirField", backupDir);
    }
    QString iniText() const { return QString::fromUtf8(readFile(m_dir.filePath(ConfigManager::fileName))); }
};

} // namespace

TEST_F(SetupScreenTest, FirstRunShowsEmptyPathsFiveMinutesAndADisabledSave)
{
    startApp();
    EXPECT_EQ(rootContent(), "setup");
    for (const char *field : { "exeField", "saveDirField", "backupDirField" })
        EXPECT_EQ(textOf(field), "") << field;
    EXPECT_EQ(textOf("intervalField"), "5");
    EXPECT_TRUE(find("launchSwitch")->property("checked").toBool());
    EXPECT_FALSE(isEnabled("saveButton"));
    EXPECT_FALSE(find("backButton")->isVisible()); // nothing to go back to
}

TEST_F(SetupScreenTest, SaveIsEnabledExactlyByTheFieldRules)
{
    makeExistingPaths();
    startApp();
    struct Case {
        QString exe, saves, backups;
        const char *interval;
        bool enabled;
    };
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
    typeInto("intervalField", " 7 ");
    click("launchSwitch");
    click("saveButton");
    ASSERT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
    EXPECT_EQ(pageDepth(), 1);
    EXPECT_EQ(topScreen()->objectName(), "dashboardScreen");
    EXPECT_EQ(*app().config()->backupIntervalMinutes(), 7);
    EXPECT_FALSE(app().config()->backupOnLaunch());
    EXPECT_TRUE(iniText().contains("BackupIntervalMinutes = 7"));
    EXPECT_FALSE(message());
}

TEST_F(SetupScreenTest, AMissingBackupFolderIsCreatedOnlyAfterAsking)
{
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
    QObject *dialog = topScreen()->findChild<QObject *>("createFolderDialog");
    ASSERT_TRUE(dialog);

    // Cancel: nothing is made, nothing saved, the form stays as typed.
    click("saveButton");
    ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
    saveShot(window(), "setup-create-backup-folder.png");
    EXPECT_TRUE(dialog->findChild<QObject *>("createFolderText")
                    ->property("text")
                    .toString()
                    .startsWith(QDir::toNativeSeparators(fresh) + " does not exist yet."));
    QMetaObject::invokeMethod(dialog, "reject");
    ASSERT_TRUE(waitUntil([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_FALSE(QFileInfo::exists(fresh));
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
    fillPaths(saves(), game(), path("missing"));
    EXPECT_TRUE(problemShown("exeProblem", "This is a folder, not the game's file."));
    EXPECT_TRUE(problemShown("saveDirProblem", "This is a file, not a folder."));
    EXPECT_TRUE(problemShown("backupDirProblem", "This path does not exist."));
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
    hideMessage();
    state<SetupScreenState>("setupState")->save();
    ASSERT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
    EXPECT_FALSE(message().has_value());
}

TEST_F(SetupScreenTest, AFirstStartHasNoBanner)
{
    startApp();
    EXPECT_FALSE(find("missingPathBanner")->isVisible());
}

TEST_F(SetupScreenTest, EveryFixedTextIsWordForWord)
{
    startApp();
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
    int checked = 0;
    for (QQuickItem *label : save->findChildren<QQuickItem *>())
        if (label->inherits("QQuickText") && label->property("text").toString() == "Save & Continue") {
            ++checked;
            EXPECT_EQ(label->property("color").value<QColor>(), QColor("black"));
        }
    EXPECT_EQ(checked, 1);
}
