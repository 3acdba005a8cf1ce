// The Backups page reads backups against their checksums, and a restore checks first.

#include "app/backup_list_model.h"
#include "app/backup_verifier.h"
#include "app/backups_controller.h"
#include "base/backup_manifest.h"
#include "base/file_ops.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QTest>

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
        startApp();
        openBackups();
    }

    BackupsController *controller() const { return state<BackupsController>("backupsController"); }
    BackupVerifier *verifier() const { return state<BackupVerifier>("backupVerifier"); }
    QObject *dialogNamed(const char *name) const
    {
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
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    EXPECT_FALSE(messageIsSuccess());
    // The row says so where the player looks.
    EXPECT_TRUE(drawnTexts(topScreen()).contains("Damaged: 1 file differs"));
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
    EXPECT_TRUE(text.contains("Launch backup of 1 Mar 2025")) << text.toStdString();
    // Nothing is restored until the player chooses.
    EXPECT_EQ(readFile(m_dir.filePath("game/saves/profile.dat")), "current progress");

    QObject *suggested = topScreen()->findChild<QObject *>("restoreSuggestedButton");
    ASSERT_TRUE(suggested);
    QMetaObject::invokeMethod(suggested, "clicked");
    QObject *confirm = dialogNamed("restoreDialog");
    ASSERT_TRUE(waitUntil([confirm] { return confirm->property("opened").toBool(); }));
    const QString question = topScreen()->findChild<QObject *>("restoreDialogText")->property("text").toString();
    EXPECT_TRUE(question.contains("Launch backup of 1 Mar 2025")) << question.toStdString();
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
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    EXPECT_FALSE(messageIsSuccess());
    EXPECT_EQ(list->property("currentIndex").toInt(), 22);
    QQuickItem *row = findItem(topScreen(), QStringLiteral("backupRow22"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->hasActiveFocus());
    EXPECT_EQ(row->property("marked").toBool(), true);
    // In view.
    const QPointF top = row->mapToItem(list, QPointF(0, 0));
    EXPECT_GE(top.y(), 0);
    EXPECT_LE(top.y() + row->height(), list->height());
}
