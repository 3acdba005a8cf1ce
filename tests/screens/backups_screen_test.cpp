/*
 * Drives the Backups page from start to finish: copies are laid out on disk, the app is started
 * over them, and the tests read the controller's rows, press the page's buttons and compare the
 * folders afterwards. The fixture's opening step writes every file first and starts the app last,
 * so a test that needs another file on disk writes it before that call. Restores are judged by
 * file contents as well as by the message shown. One test swaps in a fake process list and a
 * hand-moved clock to show restores blocked during a game run, and another calls the list model
 * directly to check how owners are worded.
 */
#include "app/backup_list_model.h"
#include "app/backups_controller.h"
#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "base/mirror_owner.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "screen_fixture.h"
#include "support/fake_game_platform.h"
#include "support/test_support.h"

#include <QDirIterator>
#include <QQuickWindow>
#include <QTest>

#include <atomic>

using namespace kestrane;
using namespace kestrane::test;
using namespace std::chrono_literals;

namespace {

// The helpers look things up afresh on each call, through whichever screen is on top, so the
// dialog and the buttons are found only while the Backups page is showing. The page opener returns
// void because the ASSERT macros need that.
class BackupsScreenTest : public ScreenTest {
protected:
    // A configured app with two copies and a mirror on disk, on its Backups page.
    void openBackupsPage(ApplicationOptions options = {})
    {
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), "5");
        // The live saves differ from both copies in content and in file names. This lets a restore
        // be told from no restore, and a replacement from a merge: added-since.dat is in neither
        // copy.
        writeFile(m_dir.filePath("game/saves/profile.dat"), "current progress");
        writeFile(m_dir.filePath("game/saves/added-since.dat"), "newer");
        writeFile(m_dir.filePath("backups/manual-save/20250314_101500_savefile/profile.dat"), "march progress");
        writeFile(m_dir.filePath("backups/manual-save/20250314_101500_savefile/career/b.dat"), "bb");
        writeFile(m_dir.filePath("backups/first-boot/20250301_080000_savefile/profile.dat"), "first");
        // An interrupted copy, marked only by the .incomplete ending of its folder name. It gets
        // no checksum list below and must not turn up among the rows.
        writeFile(m_dir.filePath("backups/first-boot/20250302_080000_savefile.incomplete/profile.dat"), "half");
        // Each with its checksum list, as Kestrane makes them: a restore checks them first.
        for (const char *backup :
            { "backups/manual-save/20250314_101500_savefile", "backups/first-boot/20250301_080000_savefile" }) {
            // The list is computed from the files as they are now, so it has to follow the writes
            // above. Changing a copy's file after this point would leave it at odds with its list.
            const auto folder = fileops::fromUtf8(m_dir.filePath(QString::fromLatin1(backup)).toStdString());
            manifest::write(manifest::manifestPathOf(folder), manifest::record(folder));
        }
        startApp(std::move(options));
        ASSERT_EQ(rootContent(), "dashboard");
        openBackups();
    }

    BackupsController *controller() const { return state<BackupsController>("backupsController"); }
    QObject *dialog() const { return topScreen()->findChild<QObject *>(QStringLiteral("restoreDialog")); }

    // Every row's restore button, in the visual tree (the list's delegates).
    QList<QQuickItem *> restoreButtons() const
    {
        QList<QQuickItem *> out;
        collect(topScreen(), QStringLiteral("restoreButton"), out);
        return out;
    }
    // Walks depth first through childItems() and keeps going below a match, so the buttons come
    // out in the order of the visual tree.
    static void collect(QQuickItem *item, const QString &name, QList<QQuickItem *> &out)
    {
        if (item->objectName() == name)
            out << item;
        for (QQuickItem *child : item->childItems())
            collect(child, name, out);
    }

    // Gives one "relative path=content" entry per file, such as "career/b.dat=bb". Relative paths
    // let two different folders be compared directly, and the sort is needed because QDirIterator
    // promises no order. Empty folders leave no trace in the result.
    QStringList filesUnder(const QString &folder) const
    {
        QStringList out;
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(folder).relativeFilePath(it.next()) + "=" + QString::fromUtf8(readFile(it.filePath()));
        out.sort();
        return out;
    }
};

} // namespace

TEST_F(BackupsScreenTest, ListsFinishedBackupsNewestFirst)
{
    openBackupsPage();
    const QVariantList rows = controller()->backups();
    ASSERT_EQ(rows.size(), 2); // the interrupted copy is not offered
    EXPECT_EQ(rows[0].toMap()["kind"], "Manual");
    EXPECT_EQ(rows[0].toMap()["date"], "14 Mar 2025");
    EXPECT_EQ(rows[0].toMap()["time"], "10:15:00");
    // The two files are profile.dat with 14 bytes and career/b.dat with 2, which makes the 16 B
    // below. The checksum list written for the copy is not counted in either figure.
    EXPECT_EQ(rows[0].toMap()["files"].toInt(), 2);
    EXPECT_EQ(rows[0].toMap()["size"], "16 B");
    EXPECT_EQ(rows[1].toMap()["kind"], "Launch");
    EXPECT_TRUE(find("backupRow1"));
    EXPECT_FALSE(find("emptyState")->isVisible());
}

TEST_F(BackupsScreenTest, ConfirmedRestoreReplacesTheSavesAndKeepsASafetyCopy)
{
    openBackupsPage();
    // Taken before the click, since the confirmed restore overwrites this folder and the safety
    // copy is later compared with this list.
    const QStringList before = filesUnder(saves());
    click("restoreButton"); // the first row: the manual backup
    ASSERT_TRUE(waitUntil([this] { return dialog()->property("opened").toBool(); }));
    const QString question = topScreen()->findChild<QObject *>("restoreDialogText")->property("text").toString();
    EXPECT_TRUE(question.contains("Manual backup of 14 Mar 2025, 10:15:00")) << question.toStdString();
    EXPECT_TRUE(question.contains(saves())) << question.toStdString();

    answerDialog(dialog(), "Restore");
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    EXPECT_TRUE(messageIsSuccess()) << message()->toStdString();
    // An exact match, so it also shows that added-since.dat is gone: the restore replaces the
    // folder's contents and does not merge into them.
    EXPECT_EQ(filesUnder(saves()), (QStringList { "career/b.dat=bb", "profile.dat=march progress" }));
    // It says where the old saves are, and they are there.
    const QString kept = QStringLiteral("Your previous saves are kept in ");
    ASSERT_TRUE(message()->contains(kept)) << message()->toStdString();
    // Takes everything after the known phrase and drops the last character, the one that closes
    // the sentence. This works only while the path is the last thing in the message.
    const QString safetyPath = message()->mid(message()->indexOf(kept) + kept.size()).chopped(1);
    EXPECT_EQ(filesUnder(safetyPath), before);

    // The safety copy holds the saves as they were and is listed once the scan is done.
    ASSERT_TRUE(waitUntil([this] { return !controller()->isScanning() && controller()->backups().size() == 3; }));
    const QVariantList rows = controller()->backups();
    // Found by its kind rather than by position, so the test does not depend on where the safety
    // copy's date sorts it in the list.
    auto safety = std::find_if(
        rows.begin(), rows.end(), [](const QVariant &r) { return r.toMap()["kind"] == "Before restore"; });
    ASSERT_NE(safety, rows.end());
    EXPECT_EQ(filesUnder(safety->toMap()["path"].toString()), before);
}

// A copy that lacks files of the saves says so in the list, and a restore of it names what
// it would leave out before anything happens.
TEST_F(BackupsScreenTest, AnIncompleteBackupIsShownSoAndItsRestoreAsksFirst)
{
    // The note lies beside the copy's folder, not inside it, and is written before the app starts
    // so that the first scan sees it. After the heading line each line is one entry, path and
    // reason parted by a tab; three such lines give the "3 files missing" expected below.
    writeFile(m_dir.filePath("backups/manual-save/20250314_101500_savefile.missing.txt"),
        "# Kestrane could not copy these entries of the saves into this backup:\n"
        "career/c.dat\tin use by another program\nd.dat\tPermission denied\ne.dat\tPermission denied\n");
    openBackupsPage();
    const QVariantList rows = controller()->backups();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap()["incomplete"], "Incomplete: 3 files missing");
    EXPECT_EQ(rows[1].toMap()["incomplete"], "");
    QQuickItem *label = find("backupIncomplete");
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->property("text").toString(), "Incomplete: 3 files missing");

    const QStringList before = filesUnder(saves());
    click("restoreButton");
    ASSERT_TRUE(waitUntil([this] { return dialog()->property("opened").toBool(); }));
    EXPECT_EQ(dialog()->property("title").toString(), "Restore an incomplete backup?");
    const QString question = topScreen()->findChild<QObject *>("restoreDialogText")->property("text").toString();
    // The pieces are looked for one by one, so the folder "career" and its "c.dat" may be laid out
    // in the question in any way.
    for (const char *part : { "3 files of the saves are missing", "career", "c.dat", "d.dat", "e.dat",
             "Restoring it leaves them out of your saves." })
        EXPECT_TRUE(question.contains(QString::fromUtf8(part))) << part << " in " << question.toStdString();
    answerDialog(dialog(), "Cancel");
    ASSERT_TRUE(waitUntil([this] { return !dialog()->property("visible").toBool(); }));
    EXPECT_EQ(filesUnder(saves()), before);
}

TEST_F(BackupsScreenTest, CancelledRestoreChangesNothing)
{
    openBackupsPage();
    const QStringList before = filesUnder(saves());
    click("restoreButton");
    answerDialog(dialog(), "Cancel");
    ASSERT_TRUE(waitUntil([this] { return !dialog()->property("visible").toBool(); }));
    // Waiting for a condition cannot show that nothing happens, so pending work gets its chance to
    // run before the checks for no message and no change.
    settle();
    EXPECT_FALSE(message().has_value());
    EXPECT_EQ(filesUnder(saves()), before);
    // The safety copy belongs to a confirmed restore; merely asking the question must not create
    // its folder.
    EXPECT_FALSE(QDir(m_dir.filePath("backups/before-restore")).exists());
}

TEST_F(BackupsScreenTest, EmptyBackupFolderExplainsWhenBackupsAreMade)
{
    // Goes without the fixture's page opener, which would put copies on disk; here the backup
    // folder has to be empty.
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    click("backupsButton");
    ASSERT_TRUE(
        waitUntil([this] { return topScreen()->objectName() == "backupsScreen" && !controller()->isScanning(); }));
    EXPECT_TRUE(find("emptyState")->isVisible());
    click("backButton");
    ASSERT_TRUE(waitUntil([this] { return pageDepth() == 1; }));
}

TEST_F(BackupsScreenTest, RestoreWaitsUntilTheGameHasClosed)
{
    // A game that the fake process list shows until the test closes it; a supervision clock
    // that the test moves past the grace period.
    auto gameAlive = std::make_shared<std::atomic<bool>>(false);
    auto platform = std::make_shared<FakeGamePlatform>();
    // The handler owns a share of the flag, so it stays valid for as long as the platform object
    // keeps it, even after the test body has returned.
    platform->setListHandler([gameAlive](int) -> std::string {
        return *gameAlive ? "explorer.exe\nforzahorizon6.exe\n" : "explorer.exe\n";
    });
    ManualClock clock;
    ApplicationOptions options;
    // The clock is captured by value while the test later moves its own object, so this relies on
    // copies of a ManualClock sharing one time.
    options.makeProcessManager = [platform, clock](ConfigManager *config, BackupManager *backupManager) {
        return std::make_unique<GameProcessManager>(config, backupManager, platform, clock.clock(), 10ms);
    };
    openBackupsPage(std::move(options));
    // An empty list counts as a failure: all_of is true for an empty range, and the check would
    // otherwise pass with no buttons on the page at all.
    const auto allRestoreButtons = [this](bool enabled) {
        const QList<QQuickItem *> buttons = restoreButtons();
        return !buttons.isEmpty() && std::all_of(buttons.begin(), buttons.end(), [enabled](QQuickItem *b) {
            return b->isEnabled() == enabled;
        });
    };
    EXPECT_TRUE(allRestoreButtons(true));
    EXPECT_FALSE(find("restoreBlockedBanner")->isVisible());

    // The game runs (the window steps aside, the page stays): nothing can be restored.
    *gameAlive = true;
    // The flag is already set here, so the process list names the game from the first time the
    // manager looks after the launch.
    app().processManager()->launch();
    ASSERT_TRUE(
        waitUntil([this] { return app().processManager()->isGameRunning() && app().backupManager()->isWatching(); }));
    ASSERT_TRUE(waitUntil([this] { return !window()->isVisible(); }));
    ASSERT_EQ(topScreen()->objectName(), "backupsScreen");
    EXPECT_TRUE(waitUntil([&] { return allRestoreButtons(false); }));
    QQuickItem *banner = find("restoreBlockedBanner");
    ASSERT_TRUE(banner);
    EXPECT_TRUE(banner->isVisible());
    QStringList bannerTexts;
    // Gathers the text of every descendant that has such a property, so the test does not need to
    // know which item inside the banner carries the words.
    for (QObject *child : banner->findChildren<QObject *>()) {
        if (child->metaObject()->indexOfProperty("text") >= 0)
            bannerTexts << child->property("text").toString();
    }
    EXPECT_TRUE(bannerTexts.contains("Close the game to restore a backup.")) << bannerTexts.join('|').toStdString();

    // The game closes: the run ends, the window returns and restores are offered again.
    *gameAlive = false;
    // The process disappears first and the clock moves second. The 60 seconds carry supervision
    // past its grace period without the test having to wait for them.
    clock.set(clock.now().addSecs(60));
    ASSERT_TRUE(waitUntil([this] { return !app().processManager()->isGameRunning(); }));
    ASSERT_TRUE(waitUntil([this] { return window()->isVisible(); }));
    EXPECT_TRUE(waitUntil([&] { return allRestoreButtons(true); }));
    EXPECT_FALSE(find("restoreBlockedBanner")->isVisible());
}

// A backup folder that two PCs share: each mirror and snapshot says whose saves it holds.
TEST_F(BackupsScreenTest, TheOwnerOfEachMirrorIsShownWhereThereIsMoreThanOne)
{
    const auto record = [this](const QString &copy, const backup::MirrorOwner &owner) {
        // Writing the file first also creates the copy's folder, which the owner record then goes
        // into.
        writeFile(m_dir.filePath("backups/" + copy + "/profile.dat"), copy.toUtf8());
        backup::writeOwnerRecord(
            fileops::fromUtf8(m_dir.filePath("backups/" + copy).toStdString()), owner, backup::nativeFileSystem());
    };
    record("current-save", { "PC-A", "alice", "C:\\Saves" });
    record("mirror-history/20250313_090000_savefile (bob on PC-B)", { "PC-B", "bob", "D:\\Saves" });
    // Made by an older Kestrane: no record, no owner to show.
    writeFile(m_dir.filePath("backups/mirror-history/20250312_090000_savefile/profile.dat"), "old");
    openBackupsPage();
    QString owners;
    // All rows go into one string, so a single comparison covers their order, kinds and owners,
    // and a failure prints the whole list.
    for (const QVariant &row : controller()->backups())
        owners += row.toMap()["kind"].toString() + ": " + row.toMap()["owner"].toString() + "\n";
    // The mirror comes first, then the dated copies from 14 March back to 1 March. The manual and
    // launch copies have no owner record either, so their owner stays empty like that of the older
    // history copy.
    EXPECT_EQ(owners,
        "Latest mirror: Saves of alice on PC-A\nManual: \nHistory: Saves of bob on PC-B\nHistory: \nLaunch: \n");
    QQuickItem *label = find("backupOwner");
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->isVisible());
    EXPECT_EQ(label->property("text").toString(), "Saves of alice on PC-A");

    // One owner only: nothing to tell apart.
    std::vector<BackupListModel::Row> rows(2);
    rows[0].owner = backup::MirrorOwner { "PC-A", "alice", "C:\\Saves" };
    // Differs from the first row only in letter case, which must count as the same PC and account;
    // otherwise both rows would be given an owner text.
    rows[1].owner = backup::MirrorOwner { "pc-a", "Alice", "C:\\Saves" };
    BackupListModel::nameOwners(rows);
    EXPECT_EQ(rows[0].ownerText, "");
    // Two save folders of one account: the folder tells them apart.
    rows[1].owner->saveFolder = "E:\\Other";
    // Works on the same rows again, so the texts are set anew from the changed owners. Each row
    // keeps its own spelling, hence "Alice on pc-a" in the second.
    BackupListModel::nameOwners(rows);
    EXPECT_EQ(rows[0].ownerText, "Saves of alice on PC-A, C:\\Saves");
    EXPECT_EQ(rows[1].ownerText, "Saves of Alice on pc-a, E:\\Other");
}
