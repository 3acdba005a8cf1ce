// The Backups page reads backups against their checksums, and a restore checks first.

#include "app/backup_list_model.h"
#include "app/backup_verifier.h"
#include "app/backups_controller.h"
#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "base/folder_lock.h"
#include "base/verify_record.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QFile>
#include <QTest>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class BackupsVerifyTest : public ScreenTest {
protected:
    QString manual() const { return path("backups/manual-save/20250314_101500_savefile"); }
    QString launch() const { return path("backups/first-boot/20250301_080000_savefile"); }

    // Two backups with checksums, the newer one with a flipped byte, on the Backups page.
    void openWithADamagedBackup()
    {
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), "5");
        writeFile(m_dir.filePath("game/saves/profile.dat"), "current progress");
        writeFile(QDir(manual()).filePath("profile.dat"), "march progress");
        writeFile(QDir(manual()).filePath("career/b.dat"), "bb");
        writeFile(QDir(launch()).filePath("profile.dat"), "first");
        for (const QString &backup : { manual(), launch() }) {
            const auto folder = fileops::fromUtf8(backup.toStdString());
            manifest::write(manifest::manifestPathOf(folder), manifest::record(folder));
        }
        writeFile(QDir(manual()).filePath("profile.dat"), "march progresS");
        // Kestrane's own reading would tell of the damage first: these are the player's checks.
        ApplicationOptions options;
        options.makeBackupManager = [](ConfigManager *config) {
            BackupManagerOptions backupOptions;
            backupOptions.selfCheck = false;
            return std::make_unique<BackupManager>(config, backupOptions);
        };
        startApp(std::move(options));
        openBackups();
    }

    BackupsController *controller() const { return state<BackupsController>("backupsController"); }
    BackupVerifier *verifier() const { return state<BackupVerifier>("backupVerifier"); }
    QObject *dialogNamed(const char *name) const
    {
        // Searches the object tree and not the visual items, since a dialog need not be an item
        // itself. Gives null for an unknown name.
        return topScreen()->findChild<QObject *>(QString::fromLatin1(name));
    }
};

} // namespace

TEST_F(BackupsVerifyTest, VerifyAllNamesTheDamagedFileAndVerifiesTheRest)
{
    openWithADamagedBackup();
    click("verifyAllButton");
    ASSERT_TRUE(waitUntil([this] { return !verifier()->isVerifying() && verifier()->revision() > 0; }));
    EXPECT_EQ(verifier()->statusText(manual()), "Damaged: 1 file differs");
    EXPECT_EQ(verifier()->detailsText(manual()), "profile.dat: changed");
    EXPECT_TRUE(verifier()->statusText(launch()).startsWith("Verified today "))
        << verifier()->statusText(launch()).toStdString();
    // Each reading is recorded beside its copy: what passed counts as read, what failed is damaged.
    ASSERT_TRUE(
        waitUntil([this] { return backup::lastVerify(fileops::fromUtf8(manual().toStdString())).has_value(); }));
    EXPECT_FALSE(backup::lastVerify(fileops::fromUtf8(manual().toStdString()))->intact);
    ASSERT_TRUE(
        waitUntil([this] { return backup::lastVerify(fileops::fromUtf8(launch().toStdString())).has_value(); }));
    EXPECT_TRUE(backup::lastVerify(fileops::fromUtf8(launch().toStdString()))->intact);
    // The failure stays on the page, as on the dashboard, instead of a bar that goes away.
    ASSERT_TRUE(waitUntil([this] { return find("backupsProblemPanel")->isVisible(); }));
    EXPECT_FALSE(textOf("backupsProblemText").isEmpty());
    EXPECT_FALSE(message().has_value());
    // The row says so where the player looks.
    EXPECT_TRUE(drawnTexts(topScreen()).contains("Damaged: 1 file differs"));
    click("dismissBackupsProblemButton");
    EXPECT_TRUE(waitUntil([this] { return !find("backupsProblemPanel")->isVisible(); }));
}

TEST_F(BackupsVerifyTest, ARestoreOfADamagedBackupAsksAndSuggestsOneThatVerifies)
{
    openWithADamagedBackup();
    click("restoreButton"); // the first row: the damaged manual backup
    QObject *damaged = dialogNamed("damagedRestoreDialog");
    ASSERT_TRUE(damaged);
    ASSERT_TRUE(waitUntil([damaged] { return damaged->property("opened").toBool(); }));
    const QString text = topScreen()->findChild<QObject *>("damagedRestoreText")->property("text").toString();
    EXPECT_TRUE(text.contains("profile.dat: changed")) << text.toStdString();
    // The suggestion is the backup from folder 20250301_080000, the one whose files still match
    // their checksums.
    EXPECT_TRUE(text.contains("Launch backup of 1 Mar 2025")) << text.toStdString();
    // Nothing is restored until the player chooses.
    EXPECT_EQ(readFile(m_dir.filePath("game/saves/profile.dat")), "current progress");

    QObject *suggested = topScreen()->findChild<QObject *>("restoreSuggestedButton");
    ASSERT_TRUE(suggested);
    // Emits the button's signal directly, so its handler runs without a mouse click having to land
    // on it.
    QMetaObject::invokeMethod(suggested, "clicked");
    QObject *confirm = dialogNamed("restoreDialog");
    // Taking the suggestion doesn't restore at once. It leads to the usual confirmation, which
    // must now name the launch backup and not the row that was clicked.
    ASSERT_TRUE(waitUntil([confirm] { return confirm->property("opened").toBool(); }));
    const QString question = topScreen()->findChild<QObject *>("restoreDialogText")->property("text").toString();
    EXPECT_TRUE(question.contains("Launch backup of 1 Mar 2025")) << question.toStdString();
}

// A backup whose checks cannot say it is good never gets the plain question: what could not
// be checked is said in those words, what an earlier Verify found still warns, and Stop
// during the check cancels the restore.
TEST_F(BackupsVerifyTest, ARestoreThatCouldNotCheckItsBackupSaysSo)
{
    struct Case {
        const char *name;
        bool verifyFirst; // Verify all before the list goes
        bool stopDuringCheck;
        const char *dialog; // none: no dialog, the restore is cancelled
        const char *says;
    };
    const Case cases[] = {
        { "the checksum list is gone", false, false, "restoreDialog",
            "Kestrane could not check this backup: it has no checksum list" },
        { "the list is gone after a Verify found damage", true, false, "damagedRestoreDialog", "profile.dat: changed" },
        { "Stop during the check", false, true, nullptr, "Restore cancelled: the check was stopped." },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        endApp();
        openWithADamagedBackup();
        if (c.verifyFirst) {
            click("verifyAllButton");
            ASSERT_TRUE(waitUntil([this] { return !verifier()->isVerifying() && verifier()->isDamaged(manual()); }));
            hideMessage();
        }
        if (!c.stopDuringCheck)
            QFile::remove(QString::fromStdString(
                fileops::toUtf8(manifest::manifestPathOf(fileops::fromUtf8(manual().toStdString())))));
        // The queue is held, so that Stop comes while the check waits its turn.
        auto held = std::make_shared<std::atomic<bool>>(c.stopDuringCheck);
        [](BackupManager *manager, std::shared_ptr<std::atomic<bool>> held) -> QCoro::Task<> {
            co_await manager->runExclusive([held] {
                while (held->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        }(app().backupManager(), held);
        click("restoreButton"); // the first row: the manual backup
        if (c.stopDuringCheck) {
            ASSERT_TRUE(verifier()->isVerifying());
            click("verifyStopButton");
            held->store(false);
        }
        if (c.dialog) {
            QObject *dialog = dialogNamed(c.dialog);
            ASSERT_TRUE(dialog);
            ASSERT_TRUE(waitUntil([dialog] { return dialog->property("opened").toBool(); }));
            const char *textName
                = QString::fromLatin1(c.dialog) == "restoreDialog" ? "restoreDialogText" : "damagedRestoreText";
            const QString text = topScreen()->findChild<QObject *>(textName)->property("text").toString();
            EXPECT_TRUE(text.contains(QString::fromLatin1(c.says))) << text.toStdString();
            saveShot(window(), (std::string("restore-check-") + c.dialog + ".png").c_str());
            if (QString::fromLatin1(c.dialog) == "restoreDialog") {
                EXPECT_EQ(dialog->property("title").toString(), "Restore a backup that could not be checked?");
                EXPECT_TRUE(text.endsWith("Restore it anyway?")) << text.toStdString();
            }
            QMetaObject::invokeMethod(dialog, "reject");
        } else {
            // A failure stays on the page until it is dismissed.
            ASSERT_TRUE(
                waitUntil([this] { return !verifier()->isVerifying() && find("backupsProblemPanel")->isVisible(); }));
            EXPECT_TRUE(textOf("backupsProblemText").startsWith(QString::fromLatin1(c.says)))
                << textOf("backupsProblemText").toStdString();
            for (const char *name : { "restoreDialog", "damagedRestoreDialog" })
                EXPECT_FALSE(dialogNamed(name)->property("visible").toBool()) << name;
        }
        EXPECT_EQ(readFile(m_dir.filePath("game/saves/profile.dat")), "current progress");
    }
}

TEST(BackupTimeApart, SaysHowFarAnotherBackupIsInWordsAPlayerReads)
{
    const QDateTime base(QDate(2025, 3, 14), QTime(10, 15, 0));
    const auto row = [](const QDateTime &when) {
        BackupListModel::Row r;
        r.when = when;
        return r;
    };
    struct Case {
        qint64 seconds;
        const char *text;
    };
    const Case cases[] = {
        { 0, "from the same moment" },
        { -40, "40 s earlier" },
        { 59, "59 s later" },
        { -5 * 60, "5 min earlier" },
        { 5 * 60 + 29, "5 min later" },
        { -(2 * 3600 + 10 * 60), "2 h 10 min earlier" },
        { 3 * 3600, "3 h later" },
        { -26 * 3600, "1 day earlier" },
        { 3 * 86400 + 60, "3 days later" },
    };
    for (const Case &c : cases)
        EXPECT_EQ(BackupListModel::timeApart(row(base), row(base.addSecs(c.seconds))), c.text) << c.seconds;
    EXPECT_EQ(BackupListModel::timeApart(row(base), row({})), "");

    // Closest first; of two as close, the older; a row without a time last.
    const std::vector<BackupListModel::Row> rows { row(base.addSecs(600)), row(base), row({}), row(base.addSecs(-600)),
        row(base.addSecs(-60)) };
    EXPECT_EQ(BackupListModel::byCloseness(rows, 1), (std::vector<int> { 4, 3, 0, 2 }));
}

TEST_F(BackupsVerifyTest, ARestoreOfADamagedBackupOffersTheClosestGoodStateAndSaysHowFar)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    // Newest first: a good one 15 min after the damaged one, the damaged one, a good one a
    // minute before it.
    const QString later = path("backups/manual-save/20250314_103000_savefile");
    const QString damaged = path("backups/manual-save/20250314_101500_savefile");
    const QString before = path("backups/first-boot/20250314_101400_savefile");
    for (const QString &backup : { later, damaged, before }) {
        writeFile(QDir(backup).filePath("profile.dat"), "laps");
        const auto folder = fileops::fromUtf8(backup.toStdString());
        manifest::write(manifest::manifestPathOf(folder), manifest::record(folder));
    }
    writeFile(QDir(damaged).filePath("profile.dat"), "lapS");
    startApp();
    openBackups();
    ASSERT_EQ(controller()->backups()[1].toMap()["path"].toString(), damaged);

    QQuickItem *row = findItem(topScreen(), QStringLiteral("backupRow1"));
    ASSERT_TRUE(row);
    clickItem(findItem(row, QStringLiteral("restoreButton")));
    QObject *dialog = dialogNamed("damagedRestoreDialog");
    ASSERT_TRUE(waitUntil([dialog] { return dialog->property("opened").toBool(); }));
    const QString text = topScreen()->findChild<QObject *>("damagedRestoreText")->property("text").toString();
    EXPECT_TRUE(text.contains("The closest backup that verifies is the Launch backup of 14 Mar 2025, 10:14:00, 1 min "
                              "earlier."))
        << text.toStdString();
}

TEST_F(BackupsVerifyTest, VerifyAllEndsOnTheFirstDamagedRow)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    QStringList all;
    for (int i = 0; i < 30; ++i) {
        const QString backup
            = path(QStringLiteral("backups/manual-save/20250314_10%1_savefile").arg(i, 4, 10, QLatin1Char('0')));
        writeFile(QDir(backup).filePath("profile.dat"), "laps");
        const auto folder = fileops::fromUtf8(backup.toStdString());
        manifest::write(manifest::manifestPathOf(folder), manifest::record(folder));
        all.prepend(backup);
    }
    // Row 22 of 30, far below the fold.
    writeFile(QDir(all[22]).filePath("profile.dat"), "lapS");
    startApp();
    openBackups();
    QQuickItem *list = find("backupList");
    ASSERT_TRUE(waitUntil([list] { return list->property("count").toInt() == 30; }));
    click("verifyAllButton");
    // The failure stays on the page; the row it names is highlighted.
    ASSERT_TRUE(waitUntil([this] { return find("backupsProblemPanel")->isVisible(); }));
    EXPECT_EQ(list->property("currentIndex").toInt(), 22);
    QQuickItem *row = findItem(topScreen(), QStringLiteral("backupRow22"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->hasActiveFocus());
    EXPECT_EQ(row->property("marked").toBool(), true);
    // In view, also once the failure's panel above the list has taken its room. Rows are
    // reused as the list moves: the row is looked for again each time.
    const auto inView = [list] {
        // Every item of that name under the list: a row moved out of view may linger, reused.
        std::vector<QQuickItem *> rows;
        std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
            if (item->objectName() == QLatin1String("backupRow22"))
                rows.push_back(item);
            for (QQuickItem *child : item->childItems())
                collect(child);
        };
        collect(list);
        return std::any_of(rows.begin(), rows.end(), [list](QQuickItem *shown) {
            const QPointF top = shown->mapToItem(list, QPointF(0, 0));
            return shown->isVisible() && top.y() >= 0 && top.y() + shown->height() <= list->height();
        });
    };
    EXPECT_TRUE(waitUntil(inView));
}

// A reading recorded in an earlier session shows on its row, and the page says once that
// Kestrane reads the newest copy by itself.
TEST_F(BackupsVerifyTest, ARowShowsTheReadingRecordedBesideItsCopy)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    writeFile(QDir(launch()).filePath("profile.dat"), "first");
    const auto folder = fileops::fromUtf8(launch().toStdString());
    manifest::write(manifest::manifestPathOf(folder), manifest::record(folder));
    const QDateTime when = QDateTime::currentDateTime().addSecs(-60);
    {
        const auto locked = backup::lockBackupFolder(backup::BackupFolder(backups().toStdString()));
        backup::recordVerify(locked, folder, { when.toSecsSinceEpoch(), true });
    }
    startApp();
    openBackups();
    const QString expected
        = QStringLiteral("Verified %1 %2")
              .arg(when.date() == QDate::currentDate() ? QStringLiteral("today")
                                                       : QLocale().toString(when.date(), "d MMM yyyy"),
                  QLocale().toString(when.time(), "HH:mm"));
    EXPECT_TRUE(waitUntil([&] { return drawnTexts(topScreen()).contains(expected); }))
        << drawnTexts(topScreen()).join("|").toStdString();
    EXPECT_EQ(
        textOf("selfCheckLine"), "Kestrane reads the newest copy back by itself once a week and after each copy.");
    saveShot(window(), "backups-self-check.png");
}
