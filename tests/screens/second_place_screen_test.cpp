#include "base/backup_manifest.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/second_place_manager.h"
#include "screen_fixture.h"
#include "support/app_under_test.h"
#include "support/fake_tray_service.h"
#include "support/rclone_server.h"
#include "support/test_support.h"

#include <QLocale>
#include <QQuickWindow>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

constexpr const char *password = "s3cret";

class SecondPlaceScreenTest : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        if (!haveRclone())
            GTEST_SKIP() << "rclone is not installed (scripts/install-deps.sh installs it)";
        QDir(m_dir.path()).mkpath(QStringLiteral("server"));
        server = std::make_unique<RcloneServer>(
            m_dir.filePath(QStringLiteral("server")), QStringLiteral("player"), QString::fromLatin1(password));
        ASSERT_TRUE(server->start());
        makeExistingPaths();
        writeConfig(game(), saves(), backups(), "5");
        writeFile(m_dir.filePath("game/saves/profile.dat"), "current progress");
    }

    // The app, whose rclone knows the test's server as "testdav:" (with `loginPassword`).
    void start(const QString &loginPassword = QString::fromLatin1(password), ApplicationOptions options = {})
    {
        const QProcessEnvironment env = server->remoteEnvironment(QStringLiteral("testdav"), loginPassword);
        obscuredPassword = env.value(QStringLiteral("RCLONE_CONFIG_TESTDAV_PASS"));
        options.makeSecondPlace
            = [this, env, transferFlags = transferFlags](ConfigManager *config, BackupManager *backups) {
                  SecondPlaceOptions placeOptions;
                  placeOptions.runner = std::make_shared<ProcessRcloneRunner>(m_dir.path(), QString(), env);
                  placeOptions.retryPeriod = std::chrono::hours(1);
                  placeOptions.machineName = QStringLiteral("DESKTOP-7Q2");
                  placeOptions.transferFlags = transferFlags;
                  return std::make_unique<SecondPlaceManager>(config, backups, placeOptions);
              };
        startApp(std::move(options));
        ASSERT_EQ(rootContent(), "dashboard");
    }

    SecondPlaceManager &places() const { return *app().secondPlace(); }
    // Shown on the page on top; find() would count its absence as a failure.
    bool shown(const char *objectName) const
    {
        QQuickItem *item = topScreen() ? findItem(topScreen(), QString::fromLatin1(objectName)) : nullptr;
        return item && item->isVisible();
    }

    void openSettings()
    {
        click("settingsButton");
        ASSERT_TRUE(waitForTop("setupScreen"));
    }

    // How a restore from the remote ends: it is let be, or cancelled by its button or Escape.
    enum class Cancel { No, Click, Escape };

    // A manual backup that reached the remote, then the backup folder deleted, or (driveGone)
    // the drive it was on; then Restore on its row there.
    void restoreFromTheRemote(bool driveGone, Cancel cancel = Cancel::No)
    {
        const QString drive = m_dir.filePath(QStringLiteral("drive"));
        const QString backupFolder = driveGone ? drive + QStringLiteral("/Backups") : backups();
        QDir().mkpath(backupFolder);
        writeConfig(game(), saves(), backupFolder, "5");
        if (driveGone || cancel != Cancel::No) {
            // Slow enough for the page to show the download under way (and to cancel it there).
            const bool cancelled = cancel != Cancel::No;
            writeFile(m_dir.filePath("game/saves/big.dat"), QByteArray((cancelled ? 3 : 2) * 1024 * 1024, 'b'));
            transferFlags = { QStringLiteral("--bwlimit"), QLatin1String(cancelled ? "1M" : "2M") };
        }
        writeFile(m_dir.filePath(QLatin1String(ConfigManager::fileName)),
            readFile(m_dir.filePath(QLatin1String(ConfigManager::fileName)))
                + "[SecondPlace]\nEnabled = true\nRemote = testdav:\nFolder = Kestrane\n");
        start();
        ManualBackupResult result;
        runTask([&]() -> QCoro::Task<> { result = co_await app().backupManager()->takeManualBackup(); });
        ASSERT_TRUE(waitUntil([&] { return places().waitingCount() == 0 && !places().isUploading(); }, 60000));
        ASSERT_TRUE(QDir(driveGone ? drive : backupFolder).removeRecursively());
        writeFile(m_dir.filePath("game/saves/profile.dat"), "broken by a crash");

        openBackups();
        ASSERT_TRUE(waitUntil([&] { return shown("remoteRestoreButton0"); }, 30000));
        EXPECT_FALSE(find("emptyState")->isVisible());
        // Whose copy it is, and when it was made.
        const QString made
            = QLocale(QLocale::English)
                  .toString(QDateTime::fromString(result.folder.left(15), QStringLiteral("yyyyMMdd_HHmmss")),
                      QStringLiteral("d MMMM HH:mm"));
        EXPECT_TRUE(drawnTexts(topScreen()).contains(QStringLiteral("Manual  ·  From DESKTOP-7Q2 · ") + made))
            << drawnTexts(topScreen()).join(QLatin1Char('|')).toStdString();
        if (!driveGone)
            saveShot(window(), "second-place-restore.png");
        click("remoteRestoreButton0");
        QObject *dialog = topScreen()->findChild<QObject *>(QStringLiteral("restoreDialog"));
        ASSERT_TRUE(waitUntil([&] { return dialog->property("opened").toBool(); }));
        EXPECT_TRUE(textOf("restoreDialogText").contains("It is first downloaded from testdav:Kestrane"));
        answerDialog(dialog, "Restore");
        if (cancel != Cancel::No) {
            const QString work = m_dir.filePath("backups/manual-save/") + result.folder + ".incomplete";
            ASSERT_TRUE(waitUntil(
                [&] {
                    // The button has the keys (the dialog's close handed them to the row behind).
                    return shown("cancelRestoreButton") && !dialog->property("visible").toBool()
                        && find("cancelRestoreButton")->hasActiveFocus()
                        && !QDir(work).entryList({ QStringLiteral("big.dat*") }, QDir::Files | QDir::Hidden).isEmpty();
                },
                30000));
            if (cancel == Cancel::Click) {
                saveShot(window(), "second-place-cancel.png");
                click("cancelRestoreButton");
            } else {
                QTest::keyClick(window(), Qt::Key_Escape);
            }
            ASSERT_TRUE(waitUntil([this] { return message().has_value(); }, 60000));
            EXPECT_EQ(*message(), "The restore was cancelled. Your saves were not changed.");
            EXPECT_FALSE(shown("restoreOverlay"));
            EXPECT_EQ(readFile(m_dir.filePath("game/saves/profile.dat")), "broken by a crash");
            EXPECT_FALSE(QFileInfo::exists(work));
            EXPECT_FALSE(QFileInfo::exists(m_dir.filePath("backups/manual-save/") + result.folder));
            // Still there to restore from.
            EXPECT_TRUE(waitUntil([&] { return shown("remoteRestoreButton0"); }, 30000));
            return;
        }
        if (driveGone) {
            // The step, then how much of the copy has come down, as a local restore shows its own.
            ASSERT_TRUE(waitUntil(
                [&] {
                    return shown("restoreOverlay") && !dialog->property("visible").toBool()
                        && drawnTexts(topScreen())
                               .join(QLatin1Char('|'))
                               .contains(QStringLiteral("Downloading the backup from testdav:Kestrane…\n"));
                },
                30000));
            saveShot(window(), "second-place-downloading.png");
        }
        ASSERT_TRUE(waitUntil([this] { return message().has_value(); }, 60000));
        EXPECT_TRUE(messageIsSuccess()) << message()->toStdString();
        EXPECT_TRUE(message()->startsWith("Restored the Manual backup of ")) << message()->toStdString();
        EXPECT_EQ(readFile(m_dir.filePath("game/saves/profile.dat")), "current progress");
        if (driveGone) {
            // Said where the saves it replaced are, beside them; nothing made where the drive was.
            const QString safety = SecondPlaceManager::standInFor(saves()) + QStringLiteral("/before-restore/");
            EXPECT_TRUE(message()->contains(" The backup drive is not there, so your previous saves are kept beside "
                                            "them, in "
                + QDir::toNativeSeparators(safety)))
                << message()->toStdString();
            EXPECT_FALSE(QFileInfo::exists(drive));
            const QStringList kept = QDir(safety).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            ASSERT_EQ(kept.size(), 1);
            EXPECT_EQ(readFile(safety + kept.front() + "/profile.dat"), "broken by a crash");
            // Still the copies there to restore from, after the page has looked again.
            EXPECT_TRUE(waitUntil([&] { return shown("remoteRestoreButton0"); }, 30000));
            return;
        }
        EXPECT_TRUE(message()->endsWith(" The backup is on this PC again, in the backup folder."))
            << message()->toStdString();
        EXPECT_TRUE(QFileInfo::exists(m_dir.filePath("backups/manual-save/") + result.folder + ".xxh128"));
        // The copy is listed as one of this PC's again, and the remote's list gives way to it.
        ASSERT_TRUE(waitUntil([&] { return shown("restoreButton"); }, 30000));
        EXPECT_FALSE(shown("remoteRestoreButton0"));
    }

    // Two copies fail to leave and then go, with the game running or not.
    void failThenSucceed(bool gameRuns);

    std::unique_ptr<RcloneServer> server;
    QString obscuredPassword;
    // Added to every transfer of the app's second place.
    QStringList transferFlags;
};

TEST_F(SecondPlaceScreenTest, SetUpFromTheSettingsThenABackupIsAlsoOnTheRemoteAndSaysSo)
{
    start();
    const QByteArray settingsBefore = readFile(m_dir.filePath(QLatin1String(ConfigManager::fileName)));
    openSettings();
    QQuickItem *section = find("secondPlaceSection");
    ASSERT_TRUE(section);
    EXPECT_TRUE(section->isVisible());
    EXPECT_FALSE(find("secondPlaceSwitch")->property("checked").toBool());
    EXPECT_FALSE(isEnabled("secondPlaceSave"));

    clickItem(find("secondPlaceSwitch"));
    ASSERT_TRUE(waitUntil([&] { return shown("secondPlaceRemote"); }));
    ASSERT_TRUE(waitUntil([&] { return find("secondPlaceRemote")->property("displayText").toString() == "testdav:"; }));
    EXPECT_EQ(textOf("secondPlaceFolder"), "Kestrane");
    click("secondPlaceCheck");
    ASSERT_TRUE(
        waitUntil([&] { return textOf("secondPlaceCheckText") == "testdav:Kestrane can take the copies."; }, 30000));
    saveShot(window(), "second-place-settings.png");
    // rclone keeps the login; nothing of it is drawn.
    for (const QString &text : drawnTexts(topScreen())) {
        EXPECT_FALSE(text.contains(QLatin1String(password))) << text.toStdString();
        EXPECT_FALSE(text.contains(obscuredPassword)) << text.toStdString();
    }
    EXPECT_EQ(readFile(m_dir.filePath(QLatin1String(ConfigManager::fileName))), settingsBefore);

    click("secondPlaceSave");
    ASSERT_TRUE(waitUntil([&] { return message().has_value(); }, 30000));
    EXPECT_EQ(*message(), "Launch and manual backups now also go to testdav:Kestrane.");
    const QByteArray settings = readFile(m_dir.filePath(QLatin1String(ConfigManager::fileName)));
    EXPECT_TRUE(settings.endsWith(
        "BackupOnLaunch = true\n[SecondPlace]\nEnabled = true\nRemote = testdav:\nFolder = Kestrane\n"))
        << settings.toStdString();
    EXPECT_FALSE(settings.contains(password));

    ManualBackupResult result;
    runTask([&]() -> QCoro::Task<> { result = co_await app().backupManager()->takeManualBackup(); });
    ASSERT_TRUE(waitUntil([&] { return places().waitingCount() == 0 && !places().isUploading(); }, 60000));
    EXPECT_TRUE(QFileInfo::exists(
        m_dir.filePath(QStringLiteral("server/Kestrane/manual-save/") + result.folder + QStringLiteral(".xxh128"))));

    click("backButton");
    ASSERT_TRUE(waitForTop("dashboardScreen"));
    openBackups();
    QStringList places;
    ASSERT_TRUE(waitUntil([&] {
        places.clear();
        for (const QString &text : drawnTexts(topScreen()))
            if (text.startsWith(QLatin1String("Also on ")))
                places << text;
        return !places.isEmpty();
    }));
    EXPECT_EQ(places, QStringList { QStringLiteral("Also on testdav:Kestrane · checked today") });
}

TEST_F(SecondPlaceScreenTest, ARefusedLoginIsOnTheBackupsPageWithTheNextStep)
{
    writeFile(m_dir.filePath(QLatin1String(ConfigManager::fileName)),
        readFile(m_dir.filePath(QLatin1String(ConfigManager::fileName)))
            + "[SecondPlace]\nEnabled = true\nRemote = testdav:\nFolder = Kestrane\n");
    start(QStringLiteral("not the password"));
    runTask([&]() -> QCoro::Task<> { co_await app().backupManager()->takeManualBackup(); });
    ASSERT_TRUE(waitUntil([&] { return !places().problem().isEmpty() && !places().isUploading(); }, 60000));
    openBackups();
    ASSERT_TRUE(waitUntil([&] { return shown("secondPlaceLine"); }));
    EXPECT_EQ(textOf("secondPlaceStatus"),
        "testdav refused the login: run `rclone config reconnect testdav:` and try again.");
    EXPECT_TRUE(find("secondPlaceRetry")->isVisible());
}

// A run of failed uploads is said once where the player is: in the tray while the game runs,
// on the dashboard otherwise (and after); the upload that succeeds ends it there.
void SecondPlaceScreenTest::failThenSucceed(bool gameRuns)
{
    writeFile(m_dir.filePath(QLatin1String(ConfigManager::fileName)),
        readFile(m_dir.filePath(QLatin1String(ConfigManager::fileName)))
            + "[SecondPlace]\nEnabled = true\nRemote = testdav:\nFolder = Kestrane\n");
    const QString sentence
        = QStringLiteral("testdav refused the login: run `rclone config reconnect testdav:` and try again.");
    FakeTrayService *tray = nullptr;
    ApplicationOptions options = optionsWithFakeTray(m_dir.path(), tray);
    // The game starts once the window is up: taken as running from the start, it left the
    // window at times not shown and active within the start's wait, under load.
    const auto playing = std::make_shared<bool>(false);
    options.isGameRunning = [playing](const GameProcessManager &) { return *playing; };
    start(QStringLiteral("the new password"), std::move(options));
    *playing = gameRuns;
    for (int copy = 0; copy < 2; ++copy) {
        runTask([&]() -> QCoro::Task<> { co_await app().backupManager()->takeManualBackup(); });
        ASSERT_TRUE(waitUntil([&] { return !places().problem().isEmpty() && !places().isUploading(); }, 60000));
    }
    EXPECT_EQ(places().waitingCount(), 2);
    EXPECT_EQ(tray->messages, gameRuns ? QStringList { sentence } : QStringList());
    if (!gameRuns) {
        EXPECT_EQ(textOf("problemText"), sentence);
        EXPECT_FALSE(message().has_value()); // said on the dashboard, not twice
    }

    // The player changed the password there to what their rclone keeps: the next try sends
    // the copies and the dashboard says no more.
    server->kill();
    server->setPassword(QStringLiteral("the new password"));
    ASSERT_TRUE(server->start());
    places().retryNow();
    ASSERT_TRUE(waitUntil([&] { return places().waitingCount() == 0 && !places().isUploading(); }, 60000));
    EXPECT_EQ(places().problem(), QString());
    if (!gameRuns) {
        EXPECT_TRUE(waitUntil([&] { return textOf("problemText").isEmpty(); }));
    }
    EXPECT_EQ(tray->messages.size(), gameRuns ? 1 : 0);
}

TEST_F(SecondPlaceScreenTest, ARunOfFailedUploadsIsSaidOnceOnTheDashboard)
{
    failThenSucceed(false);
}

TEST_F(SecondPlaceScreenTest, ARunOfFailedUploadsIsSaidOnceInTheTrayWhileTheGameRuns)
{
    failThenSucceed(true);
}

// The backup drive was emptied, or is gone: the page lists the copies on the remote, and
// Restore on one brings it down, checks it and restores it in one step, safety copy and all.
TEST_F(SecondPlaceScreenTest, WithTheBackupsGoneACopyOnTheRemoteRestoresInOneStep)
{
    ASSERT_NO_FATAL_FAILURE(restoreFromTheRemote(false));
}

TEST_F(SecondPlaceScreenTest, WithTheBackupDriveGoneACopyOnTheRemoteRestoresBesideTheSaves)
{
    ASSERT_NO_FATAL_FAILURE(restoreFromTheRemote(true));
}

// While the copy comes down the overlay offers Cancel: its button and Escape end the download
// and leave the saves as they were.
TEST_F(SecondPlaceScreenTest, ARestoreFromTheRemoteIsCancelledByItsButton)
{
    ASSERT_NO_FATAL_FAILURE(restoreFromTheRemote(false, Cancel::Click));
}

TEST_F(SecondPlaceScreenTest, ARestoreFromTheRemoteIsCancelledByEscape)
{
    ASSERT_NO_FATAL_FAILURE(restoreFromTheRemote(false, Cancel::Escape));
}

} // namespace
