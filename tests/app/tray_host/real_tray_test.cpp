// The real QSystemTrayIcon in a real notification area: an X display with a tray host.
// scripts/test.sh runs the tests under Xvfb; the test starts `trayer` when no tray host runs.
#include "app/app_root.h"
#include "app/application.h"
#include "app/system_tray_service.h"
#include "core/process_manager.h"
#include "support/test_support.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

#include <iostream>

using namespace kestrane;
using namespace kestrane::test;

namespace {

// Runs xdotool with the arguments; false when it is missing or fails.
bool xdotool(const QStringList &arguments)
{
    const QString program = QStandardPaths::findExecutable("xdotool");
    return !program.isEmpty() && QProcess::execute(program, arguments) == 0;
}

bool clickAt(QPoint global)
{
    return xdotool({ "mousemove", "--sync", QString::number(global.x()), QString::number(global.y()), "click", "1" });
}

// A tray host started for the test, stopped with it.
struct TrayHost {
    ~TrayHost()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            process.waitForFinished(3000);
        }
    }
    QProcess process;
};

TEST(RealTray, IconTooltipAndShowDashboard)
{
    if (QGuiApplication::platformName() != "xcb")
        GTEST_SKIP() << "no X display";
    TrayHost trayHost;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        const QString trayer = QStandardPaths::findExecutable("trayer");
        if (trayer.isEmpty())
            GTEST_SKIP() << "no tray host and no trayer to start";
        trayHost.process.start(trayer,
            { "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200", "--height", "32" });
        if (!waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000))
            GTEST_SKIP() << "the tray host did not come up";
    }

    QTemporaryDir dir;
    ASSERT_TRUE(QDir(dir.path()).mkpath("assets"));
    ASSERT_TRUE(QFile::copy(":/assets/kestrane.ico", dir.filePath("assets/kestrane.ico")));
    bool gameRunning = false;
    ApplicationOptions options;
    options.executableFolder = dir.path();
    options.isGameRunning = [&](const GameProcessManager &) { return gameRunning; };
    Application app(options);
    runTask([&] { return app.start(); });
    auto *tray = dynamic_cast<SystemTrayService *>(app.tray());
    ASSERT_TRUE(tray);
    QQuickWindow *window = app.window();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && app.appRoot()->processManager(); }));

    // The icon sits in the notification area with its tooltip.
    ASSERT_TRUE(waitUntil([&] { return tray->icon()->isVisible() && !tray->icon()->geometry().isEmpty(); }));
    EXPECT_EQ(tray->icon()->toolTip(), "Kestrane");

    // A game run hides the window.
    gameRunning = true;
    Q_EMIT app.processManager()->changed();
    ASSERT_FALSE(window->isVisible());

    // Opening and dismissing the menu while the window is hidden must not end the program
    // (Qt quits when its last window closes).
    QTimer::singleShot(0, window, [&] {
        tray->popUpContextMenu();
        QTimer::singleShot(100, tray->menu(), [&] { tray->menu()->hide(); });
    });
    QTimer::singleShot(600, window, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 99);

    // A press on the icon opens the menu; choosing "Show Dashboard" brings the window back.
    QMenu *menu = tray->menu();
    if (!clickAt(tray->icon()->geometry().center())) {
        std::cout << "xdotool missing: opening the menu directly\n";
        tray->popUpContextMenu();
    }
    ASSERT_TRUE(waitUntil([&] { return menu->isVisible(); }));
    QAction *show = nullptr;
    for (QAction *action : menu->actions()) {
        if (action->text() == "Show Dashboard")
            show = action;
    }
    ASSERT_TRUE(show);
    if (!clickAt(menu->mapToGlobal(menu->actionGeometry(show).center()))) {
        std::cout << "xdotool missing: choosing the item directly\n";
        show->trigger();
    }
    EXPECT_TRUE(waitUntil([&] { return window->isVisible(); }));
    EXPECT_FALSE(menu->isVisible());
}

} // namespace
