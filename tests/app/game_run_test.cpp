// A whole game run through the real application wiring, on Linux with a fake game.
//
// Disabled until the game supervision and the backups are in: their test seams (a game
// platform whose process list the test controls, a short process poll, a mirror period of
// milliseconds) go into the two factories marked below. Everything else is final.
#include "app/app_root.h"
#include "app/application.h"
#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "support/fake_tray_service.h"
#include "support/test_support.h"

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

TEST(GameRun, DISABLED_FromLaunchToTheWindowComingBack)
{
    QTemporaryDir dir;
    const QString game = dir.filePath("game/ForzaHorizon6.sh");
    const QString saves = dir.filePath("saves");
    const QString backups = dir.filePath("backups");
    writeFile(game, "#!/bin/sh\nsleep 3600\n");
    QFile::setPermissions(game, QFile::permissions(game) | QFile::ExeOwner);
    writeFile(saves + "/profile/slot1.sav", "lap times");
    writeFile(saves + "/settings.cfg", "graphics=ultra");
    QDir().mkpath(backups);
    writeFile(dir.filePath("kestrane_config.ini"),
        QStringLiteral("[Paths]\nGameExecutablePath = %1\nSaveDirectory = %2\nBackupDirectory = %3\n"
                       "BackupIntervalMinutes = 1\nBackupOnLaunch = true\n")
            .arg(game, saves, backups)
            .toUtf8());

    bool gameAlive = true; // what the fake game platform's process list reports
    Q_UNUSED(gameAlive);
    FakeTrayService *tray = nullptr;
    ApplicationOptions options;
    options.executableFolder = dir.path();
    options.makeTray = [&] {
        auto fake = std::make_unique<FakeTrayService>();
        tray = fake.get();
        return fake;
    };
    // Seam: the mirror period in milliseconds instead of minutes.
    options.makeBackupManager = [](ConfigManager *config) { return std::make_unique<BackupManager>(config); };
    // Seam: a game platform that starts nothing and lists the game while gameAlive holds,
    // and a process poll of milliseconds.
    options.makeProcessManager = [](ConfigManager *config, BackupManager *backups) {
        return std::make_unique<GameProcessManager>(config, backups);
    };
    Application app(options);
    runTask([&] { return app.start(); });
    QQuickWindow *window = app.window();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && app.appRoot()->processManager(); }));
    auto *root = window->findChild<QQuickItem *>("appRoot");
    ASSERT_TRUE(root);
    ASSERT_EQ(root->property("content").toString(), "dashboard");
    EXPECT_EQ(tray->toolTip, "Kestrane");

    // Launch from the dashboard: the window steps aside.
    app.processManager()->launch();
    ASSERT_TRUE(waitUntil([&] { return app.processManager()->isGameRunning(); }));
    EXPECT_TRUE(waitUntil([&] { return !window->isVisible(); }));

    // The launch copy and the first mirror are on disk.
    ASSERT_TRUE(waitUntil([&] { return app.backupManager()->isWatching(); }));
    const QStringList launchCopies = entries(backups + "/first-boot");
    ASSERT_EQ(launchCopies.size(), 1);
    EXPECT_TRUE(launchCopies.first().endsWith("_savefile"));
    EXPECT_EQ(readFile(backups + "/first-boot/" + launchCopies.first() + "/profile/slot1.sav"), "lap times");
    EXPECT_EQ(readFile(backups + "/current-save/settings.cfg"), "graphics=ultra");
    EXPECT_EQ(app.backupManager()->totalBackupsSession(), 1); // the first mirror is not counted

    // A mirror tick counts.
    writeFile(saves + "/profile/slot1.sav", "new lap record");
    ASSERT_TRUE(waitUntil([&] { return app.backupManager()->totalBackupsSession() == 2; }));
    EXPECT_EQ(readFile(backups + "/current-save/profile/slot1.sav"), "new lap record");

    // The game exits: the run ends and the window comes back in front.
    gameAlive = false;
    ASSERT_TRUE(waitUntil([&] { return !app.processManager()->isGameRunning(); }, 30000));
    EXPECT_FALSE(app.backupManager()->isWatching());
    EXPECT_TRUE(waitUntil([&] { return window->isVisible() && window->isActive(); }));
    EXPECT_FALSE(app.appRoot()->hiddenForGame());

    // The dashboard and the tray tell the session's story.
    const qint64 count = app.backupManager()->totalBackupsSession();
    ASSERT_TRUE(app.backupManager()->lastBackupTime());
    const QString time = app.backupManager()->lastBackupTime()->toString("HH:mm:ss");
    EXPECT_EQ(tray->toolTip, "Kestrane - Last backup: " + time);
    auto *dashboard = window->findChild<QQuickItem *>("dashboardScreen");
    ASSERT_TRUE(dashboard);
    QStringList texts;
    for (QObject *child : dashboard->findChildren<QObject *>()) {
        const QVariant text = child->property("text");
        if (text.isValid())
            texts << text.toString();
    }
    EXPECT_TRUE(texts.contains("STOPPED")) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QString::number(count))) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(time)) << texts.join('|').toStdString();
}

} // namespace
