// The Backups page reads backups against their checksums, and a restore checks first.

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
