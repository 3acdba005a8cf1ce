/*
 * Starts the real Application in-process on a temporary folder and reads which content its window
 * shows, through the "content" property of the item named appRoot. Settings and paths are put on
 * disk before a start, except where a test saves them through the running program's configuration.
 * The placement test needs no window: it passes made-up display rectangles to centredPosition.
 */
#include "app/application.h"
#include "app/window_placement.h"
#include "core/config_manager.h"
#include "support/app_under_test.h"
#include "support/test_support.h"

#include <QDir>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// Each call builds its own Application and destroys it on return, so settings must be written
// before the call and nothing in the object carries over to the next one. A missing appRoot yields
// an empty string, which then fails the caller's comparison too.
QString firstContent(const QString &folder)
{
    Application app({ folder });
    startAndShow(app);
    QQuickWindow *window = app.window();
    EXPECT_EQ(window->title(), "Kestrane");
    EXPECT_EQ(window->size(), QSize(800, 600));
    EXPECT_EQ(window->windowStates(), Qt::WindowNoState);
    auto *root = window->findChild<QQuickItem *>("appRoot");
    EXPECT_TRUE(root);
    return root ? root->property("content").toString() : QString();
}

} // namespace

TEST(StartUp, FirstContentFollowsTheConfiguration)
{
    QTemporaryDir dir;
    const QString game = dir.filePath("game.exe"), saves = dir.filePath("saves"), backups = dir.filePath("backups");
    writeFile(game, "MZ");
    QDir().mkpath(saves);
    QDir().mkpath(backups);

    EXPECT_EQ(firstContent(dir.path()), "setup"); // no file

    writeSettings(dir.path(), { game, saves, backups });
    EXPECT_EQ(firstContent(dir.path()), "dashboard");

    // One path that is gone switches off only what needs it: the dashboard serves while the
    // game can be played or its saves backed up.
    struct Case {
        const char *gone;
        Settings paths;
        const char *content;
    };
    const QString elsewhere = dir.filePath("gone");
    // In these rows the dashboard needs the save folder plus at least one of the other two paths;
    // losing the save folder alone is enough for setup.
    const Case cases[] = {
        { "the backup drive", { game, saves, elsewhere + "/backups" }, "dashboard" },
        { "the game file", { elsewhere + "/game.exe", saves, backups }, "dashboard" },
        { "the save folder", { game, elsewhere + "/saves", backups }, "setup" },
        { "the game file and the backup drive", { elsewhere + "/game.exe", saves, elsewhere + "/backups" }, "setup" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gone);
        writeSettings(dir.path(), c.paths);
        EXPECT_EQ(firstContent(dir.path()), c.content);
    }
}

TEST(StartUp, SavingCompleteSettingsSwitchesToTheDashboardWithoutAPush)
{
    QTemporaryDir dir;
    const QString game = dir.filePath("game.exe");
    writeFile(game, "MZ");
    QDir().mkpath(dir.filePath("saves"));
    Application app({ dir.path() });
    startAndShow(app);
    auto *root = app.window()->findChild<QQuickItem *>("appRoot");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->property("content").toString(), "setup");
    // The save folder passed here was never created, so the content must stay on setup even after
    // a save.
    runTask([&] { return app.config()->savePaths(game, dir.filePath("missing"), dir.path(), 5, true); });
    EXPECT_EQ(root->property("content").toString(), "setup");
    runTask([&] { return app.config()->savePaths(game, dir.filePath("saves"), dir.path(), 5, true); });
    EXPECT_EQ(root->property("content").toString(), "dashboard");
    // A depth of one shows that no setup page is left beneath the dashboard.
    EXPECT_EQ(app.window()->findChild<QObject *>("pageStack")->property("depth").toInt(), 1);
}

TEST(WindowPlacement, CentresOnTheDisplayUnderThePointer)
{
    const std::vector<DisplayArea> displays = {
        { QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040) }, // primary, taskbar at the bottom
        { QRect(1920, 0, 2560, 1440), QRect(1920, 40, 2560, 1400) }, // taskbar at the top
    };
    struct Case {
        QPoint pointer;
        QPoint expected;
    };
    // Expected positions centre 800x600 in the work area, not the whole display. On the first,
    // (1920 - 800) / 2 = 560 and (1040 - 600) / 2 = 220; on the second, the area's own origin is
    // added, giving 2800 and 440.
    const Case cases[] = {
        { { 100, 100 }, { 560, 220 } }, { { 3000, 500 }, { 1920 + 1280 - 400, 40 + 700 - 300 } },
        { { 1919, 1079 }, { 560, 220 } }, // last pixel of the first display
        { { 1920, 39 }, { 560, 220 } }, // above the second display's work area: its probe starts at y=40
        { { -50, -50 }, { 560, 220 } }, // under no display: the primary
    };
    for (const Case &c : cases)
        EXPECT_EQ(centredPosition(displays, 0, c.pointer, QSize(800, 600)), c.expected) << c.pointer.x();
    // A display without a separate work area is taken whole from the origin.
    EXPECT_EQ(centredPosition({ { QRect(0, 0, 1000, 800), QRect() } }, 0, { 5, 5 }, { 800, 600 }), QPoint(100, 100));
}
