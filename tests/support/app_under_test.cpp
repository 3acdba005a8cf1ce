/*
 * Builds the options that let tests run the real application with a fake tray, a chosen game
 * platform and shortened times. The factories stored here run later, when the application creates
 * its parts.
 */
#include "app_under_test.h"

#include "core/backup_manager.h"
#include "core/process_manager.h"
#include "fake_tray_service.h"
#include "test_support.h"

#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

namespace kestrane::test {

ApplicationOptions optionsWithFakeTray(const QString &folder, FakeTrayService *&tray)
{
    ApplicationOptions options;
    options.executableFolder = folder;
    // The caller's pointer is captured by reference and must outlive these options; it only
    // observes the tray, which the returned unique_ptr owns.
    options.makeTray = [&tray] {
        auto fake = std::make_unique<FakeTrayService>();
        tray = fake.get();
        return fake;
    };
    return options;
}

void superviseWith(ApplicationOptions &options, std::shared_ptr<GamePlatform> platform, Clock clock,
    std::chrono::milliseconds poll, std::chrono::milliseconds minute)
{
    options.makeBackupManager = [minute](ConfigManager *config) {
        BackupManagerOptions backupOptions;
        backupOptions.minute = minute;
        return std::make_unique<BackupManager>(config, backupOptions);
    };
    // Capturing the shared pointer by value keeps the platform alive until the factory is called.
    options.makeProcessManager = [platform, clock, poll](ConfigManager *config, BackupManager *backupManager) {
        return std::make_unique<GameProcessManager>(config, backupManager, platform, clock, poll);
    };
}

void startAndShow(Application &app)
{
    runTask([&] { return app.start(); });
    EXPECT_TRUE(waitUntil([&] { return app.window()->isExposed() && app.window()->isActive(); }));
    QTest::qWait(20);
}

} // namespace kestrane::test
