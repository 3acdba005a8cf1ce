/*
 * Checks deleting from the Backups page and the line that sums up the space used. Each test starts
 * the app over two copies and a mirror, finds a row by its folder, then deletes through the dialog
 * or by calling the controller directly, and looks at the disk for the result. The refusal and
 * queueing tests bring the backup manager into a certain state first, a watched run or a copy held
 * halfway, because that state decides what a delete may do.
 */
#include "app/backups_controller.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/failing_file_system.h"
#include "support/test_support.h"

#include <QColor>
#include <QDir>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <thread>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class BackupsSpaceTest : public ScreenTest {
protected:
    QString manual() const { return path("backups/manual-save/20250314_101500_savefile"); }
    QString launch() const { return path("backups/first-boot/20250301_080000_savefile"); }

    // Two copies and a mirror on disk, the app on its Backups page with every size known.
    void openBackupsPage(ApplicationOptions options = {})
    {
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), "5");
        writeFile(m_dir.filePath("game/saves/profile.dat"), "current progress");
        writeFile(manual() + "/profile.dat", "march progress");
        writeFile(manual() + "/career/b.dat", "bb");
        writeFile(launch() + "/profile.dat", "first");
        writeFile(m_dir.filePath("backups/current-save/profile.dat"), "mirror");
        startApp(std::move(options));
        openBackups();
        // Three rows are the two copies and the mirror. Tests read rows and sizes straight after
        // this call, so it must not return before the list is filled.
        ASSERT_TRUE(waitUntil([this] { return controller()->backups().size() == 3; }));
    }

    BackupsController *controller() const { return state<BackupsController>("backupsController"); }
    QObject *dialog() const { return topScreen()->findChild<QObject *>(QStringLiteral("deleteDialog")); }
    // Compares the full path and gives -1 when no row has it. An index holds only until the list
    // changes, so tests look it up again after a rescan.
    int rowOf(const QString &folder) const
    {
        const QVariantList rows = controller()->backups();
        for (int i = 0; i < rows.size(); ++i) {
            if (rows[i].toMap()["path"].toString() == folder)
                return i;
        }
        return -1;
    }
    // Searches inside one row's item because the buttons carry the same object names in every row.
    // Gives null when the row has no item, which includes a row of -1.
    QQuickItem *rowButton(int row, const char *name) const
    {
        QQuickItem *item = findItem(topScreen(), QStringLiteral("backupRow%1").arg(row));
        return item ? findItem(item, QString::fromLatin1(name)) : nullptr;
    }
};

} // namespace

TEST_F(BackupsSpaceTest, ADeleteAsksFirstAndRemovesOnlyWhatWasConfirmed)
{
    openBackupsPage();
    const int row = rowOf(manual());
    ASSERT_GE(row, 0);
    clickItem(rowButton(row, "deleteButton"));
    ASSERT_TRUE(waitUntil([this] { return dialog()->property("opened").toBool(); }));
    const QString question = topScreen()->findChild<QObject *>("deleteDialogText")->property("text").toString();
    // The size is that of the copy's two files, 14 and 2 bytes.
    EXPECT_EQ(question,
        "The Manual backup of 14 Mar 2025, 10:15:00 (16 B) will be removed from the disk. This cannot be undone.");

    answerDialog(dialog(), "Cancel");
    ASSERT_TRUE(waitUntil([this] { return !dialog()->property("visible").toBool(); }));
    settle();
    EXPECT_TRUE(QDir(manual()).exists());
    EXPECT_FALSE(message().has_value());

    // The row number from before still holds, as the cancelled delete left the list alone.
    clickItem(rowButton(row, "deleteButton"));
    answerDialog(dialog(), "Delete");
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    EXPECT_TRUE(messageIsSuccess());
    EXPECT_EQ(*message(), "Deleted the manual backup of 14 Mar 2025 10:15:00.");
    EXPECT_FALSE(QDir(manual()).exists());
    // Folders with this ending are not offered as backups, so a half-removed copy would not show
    // in the list; only the disk can tell.
    EXPECT_FALSE(QDir(manual() + ".incomplete").exists());
    EXPECT_TRUE(QDir(launch()).exists());
    ASSERT_TRUE(waitUntil([this] { return !controller()->isScanning() && controller()->backups().size() == 2; }));
    EXPECT_EQ(rowOf(manual()), -1);
}

TEST_F(BackupsSpaceTest, TheMirrorCannotBeDeletedWhileARunIsActive)
{
    openBackupsPage();
    const QString mirror = path("backups/current-save");
    runTask([this] { return app().backupManager()->startWatchingAndTakeFirstBackup(); });
    ASSERT_TRUE(app().backupManager()->isWatching());
    // The controller learns of the run from the manager, so its own state is waited for as well
    // before the buttons are judged.
    ASSERT_TRUE(waitUntil([this] { return controller()->isRunActive(); }));
    controller()->refresh();
    ASSERT_TRUE(waitUntil([this] { return !controller()->isScanning(); }));
    // Looked up only after the refresh, because starting the run takes a first backup, which can
    // shift the rows.
    const int row = rowOf(mirror);
    ASSERT_GE(row, 0);
    ASSERT_TRUE(rowButton(row, "deleteButton"));
    EXPECT_FALSE(rowButton(row, "deleteButton")->isEnabled());
    EXPECT_TRUE(rowButton(rowOf(launch()), "deleteButton")->isEnabled());

    // Even when asked directly, the mirror stays.
    QSignalSpy finished(controller(), &BackupsController::deleteFinished);
    controller()->remove(row);
    // Checked without waiting: the refusal is signalled before remove() returns.
    ASSERT_EQ(finished.size(), 1);
    EXPECT_FALSE(finished[0][0].toBool());
    EXPECT_EQ(finished[0][1].toString(), "The latest mirror is in use while the game runs.");
    EXPECT_TRUE(QDir(mirror).exists());

    app().backupManager()->stopWatching();
    // The button has to come back by itself once watching stops, with no refresh from the test;
    // the same request that was refused above then goes through.
    ASSERT_TRUE(waitUntil([this, row] { return rowButton(row, "deleteButton")->isEnabled(); }));
    controller()->remove(row);
    EXPECT_TRUE(waitUntil([&] { return !QDir(mirror).exists(); }));
}

TEST_F(BackupsSpaceTest, ADeleteWaitsForTheCopyThatIsRunning)
{
    // Every file copy of a backup waits until the test lets it go.
    auto release = std::make_shared<std::atomic<bool>>(false);
    ApplicationOptions options;
    options.makeBackupManager = [release](ConfigManager *config) {
        BackupManagerOptions managerOptions;
        auto files = std::make_shared<FailingFileSystem>();
        // The hook runs for every file copy and blocks the thread doing it, so the manual backup
        // counts as running for as long as the flag is unset.
        files->at(backup::FileSystem::Operation::Copy, FailingFileSystem::everyCall,
            [release](const std::filesystem::path &, const std::filesystem::path &) {
                while (!*release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
        managerOptions.files = files;
        return std::make_unique<BackupManager>(config, managerOptions);
    };
    openBackupsPage(std::move(options));
    // The task is kept but not awaited: its copy cannot finish until the flag is set further down,
    // so waiting for it here would never end.
    auto copy = app().backupManager()->takeManualBackup();
    ASSERT_TRUE(waitUntil([this] { return app().backupManager()->isManualBackupRunning(); }));

    // Meanwhile no restore can start, and its buttons look it: outline and label fade too.
    QQuickItem *restore = rowButton(rowOf(launch()), "restoreButton");
    ASSERT_TRUE(waitUntil([restore] { return !restore->isEnabled(); }));
    EXPECT_LT(restore->property("labelOpacity").toReal(), 0.5);
    // The border is a grouped property of the background item, so its colour is reached through
    // the border's own object. Label and outline are checked apart, since either could stay at
    // full strength while the other fades.
    auto *outline = restore->property("background").value<QQuickItem *>();
    EXPECT_LT(outline->property("border").value<QObject *>()->property("color").value<QColor>().alphaF(), 0.5);

    controller()->remove(rowOf(launch()));
    settleWorkers(); // the backup queue is held by the copy
    EXPECT_TRUE(QDir(launch()).exists()); // queued behind the copy
    *release = true;
    // With the flag set the copy finishes and the queued delete follows, without being asked for
    // again.
    EXPECT_TRUE(waitUntil([this] { return !QDir(launch()).exists(); }));
    EXPECT_TRUE(waitUntil([this] { return !app().backupManager()->isManualBackupRunning(); }));
}

TEST_F(BackupsSpaceTest, TheHeaderSaysWhatTheBackupsTakeAndWhatIsFree)
{
    openBackupsPage();
    QQuickItem *line = find("spaceLine");
    ASSERT_TRUE(line);
    const QString text = line->property("text").toString();
    // 16 + 5 + 6 bytes in three backups, then the drive's free space.
    EXPECT_TRUE(text.startsWith("3 backups take 27 B \u00B7 ")) << text.toStdString();
    // The amount of free space depends on the machine, so only the text on either side of it is
    // compared.
    EXPECT_TRUE(text.endsWith(" free on this drive")) << text.toStdString();
    for (const QVariant &row : controller()->backups())
        EXPECT_GE(row.toMap()["files"].toLongLong(), 1);
}
