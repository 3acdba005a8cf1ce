// The tray's set-up and the reactions to its icon and menu, with the recording fake.
#include "app/kestrane_app.h"
#include "support/fake_tray_service.h"
#include "support/test_support.h"

#include <QQuickWindow>

#include <gtest/gtest.h>

#include <optional>
#include <set>

using namespace kestrane;
using namespace kestrane::test;

namespace {

const QString iconPath = QStringLiteral("/opt/kestrane/assets/kestrane.ico");
const QString bundledIcon = QStringLiteral(":/assets/kestrane.ico");

// The app holds on to the tray and the window, so it is declared last: members are destroyed in
// reverse order, and it goes while both still exist. The exits counter records how often the app
// asked to end the program.
struct TrayFixture : ::testing::Test {
    KestraneApp &start()
    {
        // emplace destroys an app that is already there before it builds the new one, and building
        // it runs the whole tray set-up.
        app.emplace(tray, &window, iconPath, [this] { ++exits; });
        return *app;
    }

    FakeTrayService tray;
    QQuickWindow window;
    int exits = 0;
    std::optional<KestraneApp> app;
};

TEST_F(TrayFixture, SetsUpIconTooltipAndMenuInOrder)
{
    start();
    EXPECT_EQ(tray.calls, QStringList({ "setIcon " + iconPath, "setToolTip Kestrane", "setContextMenu" }));
    ASSERT_EQ(tray.menu.size(), 3);
    const TrayMenuItem &show = tray.menu[0], &separator = tray.menu[1], &exit = tray.menu[2];
    EXPECT_EQ(show.key, "show_window");
    EXPECT_EQ(show.label, "Show Dashboard");
    EXPECT_TRUE(show.enabled);
    EXPECT_EQ(separator.kind, TrayMenuItem::Kind::Separator);
    EXPECT_FALSE(separator.enabled);
    EXPECT_EQ(exit.key, "exit_app");
    EXPECT_EQ(exit.label, "Exit");
    EXPECT_TRUE(exit.enabled);
    // A set drops duplicates, so size 3 means that all ids differ; a choice is reported by id, and
    // two equal ones could not be told apart.
    EXPECT_EQ(std::set<int>({ show.id, separator.id, exit.id }).size(), 3u);
    EXPECT_EQ(tray.listenerCount(), 1u);
}

TEST_F(TrayFixture, AFailedStepStopsTheSetUpAndTheProgramRunsOn)
{
    // The first three fields after the name set up the fake, the last two hold the outcome. A
    // refused call is still recorded, so the failing step is the last entry in expectedCalls and
    // whatever would follow it is absent.
    struct Case {
        const char *name;
        bool available;
        QStringList refusedIcons;
        QString failingCall;
        QStringList expectedCalls;
        bool hasMenu;
    };
    const Case cases[] = {
        { "no notification area", false, {}, {}, {}, false },
        // A missing or damaged icon file falls back to the copy inside the program.
        { "icon file unusable", true, { iconPath }, {},
            { "setIcon " + iconPath, "setIcon " + bundledIcon, "setToolTip Kestrane", "setContextMenu" }, true },
        { "no icon at all", true, { "*" }, {}, { "setIcon " + iconPath, "setIcon " + bundledIcon }, false },
        { "tooltip refused", true, {}, "setToolTip", { "setIcon " + iconPath, "setToolTip Kestrane" }, false },
        { "menu refused", true, {}, "setContextMenu",
            { "setIcon " + iconPath, "setToolTip Kestrane", "setContextMenu" }, false },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the count of "Tray unavailable: " lines below from
        // including earlier cases.
        LogCapture log;
        // The old app is registered with the tray and must leave it before the fake is overwritten
        // with a fresh one, which also starts with an empty call list.
        app.reset();
        tray = FakeTrayService();
        tray.available = c.available;
        tray.refusedIcons = c.refusedIcons;
        tray.failingCall = c.failingCall;
        start();
        EXPECT_EQ(tray.calls, c.expectedCalls);
        // With "menu refused" setContextMenu was called, yet the app must hold no menu afterwards.
        EXPECT_EQ(app->menu().isEmpty(), !c.hasMenu);
        if (!c.hasMenu) {
            EXPECT_TRUE(log.lines().filter("Tray unavailable: ").size() == 1) << log.lines().join('\n').toStdString();
        }
    }
}

TEST_F(TrayFixture, PressesOpenTheMenuReleasesDoNothing)
{
    start();
    // Drops the calls made by the set-up, leaving only those that the button events cause.
    tray.calls.clear();
    tray.release(TrayButton::Left);
    tray.release(TrayButton::Right);
    EXPECT_TRUE(tray.calls.isEmpty());
    tray.press(TrayButton::Left);
    tray.press(TrayButton::Right);
    EXPECT_EQ(tray.calls, QStringList({ "popUpContextMenu", "popUpContextMenu" }));
}

TEST_F(TrayFixture, MenuChoices)
{
    start();
    // Hidden first, so that the window being visible later can only come from the menu choice.
    window.hide();
    // A real id from the menu, unlike the one below, but it belongs to an entry without an action.
    const int separatorId = tray.menu[1].id;
    tray.choose(separatorId);
    tray.choose(-12345); // not in the menu
    EXPECT_EQ(exits, 0);
    EXPECT_FALSE(window.isVisible());

    ASSERT_TRUE(tray.chooseKey("show_window"));
    EXPECT_TRUE(window.isVisible());
    // Activation arrives through the event loop, so it is waited for, while visibility is checked
    // at once.
    EXPECT_TRUE(waitUntil([&] { return window.isActive(); }));
    EXPECT_EQ(exits, 0);

    ASSERT_TRUE(tray.chooseKey("exit_app"));
    EXPECT_EQ(exits, 1);
}

TEST_F(TrayFixture, ADisposedStateIsNoLongerRegistered)
{
    start();
    app.reset();
    // Destroying the app removes its listener, so the press below reaches nobody and no menu is
    // asked for.
    EXPECT_EQ(tray.listenerCount(), 0u);
    tray.press(TrayButton::Left);
    EXPECT_EQ(tray.calls.filter("popUp").size(), 0);
}

} // namespace
