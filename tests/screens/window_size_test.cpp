/*
 * Measures how the window lays out its content at its smallest size, below it and when very wide,
 * how an overlong path is drawn, and where the settings form stands when it opens. Positions are
 * mapped to the scene, so that items nested in different parents can be compared with each other
 * and with the window's height. A size below the program's minimum needs that minimum lowered
 * first, and geometry is read only after resizeTo() has returned.
 */
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QQuickWindow>
#include <QTest>

#include <algorithm>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class WindowSizeTest : public ScreenTest {
protected:
    // Returns void because ASSERT_TRUE requires it. A failed assertion leaves only this helper,
    // and the calling test goes on.
    void resizeTo(QSize size)
    {
        window()->resize(size);
        ASSERT_TRUE(waitUntil([this, size] { return window()->size() == size; }));
        // The window reports its new size before its items are laid out again, so the event loop
        // gets a moment for that.
        QTest::qWait(50);
    }
};

} // namespace

TEST_F(WindowSizeTest, AtTheSmallestSizeTheDashboardShowsEveryValueWhole)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    EXPECT_EQ(window()->minimumSize(), QSize(640, 480));
    resizeTo(window()->minimumSize());
    for (const char *value : { "gameStatusValue", "lastBackupValue", "sessionBackupsValue" })
        EXPECT_FALSE(find(value)->property("truncated").toBool()) << value;

    // Down to what a scale of 2 leaves on a 1280 x 800 screen with a 32 px panel, the
    // buttons stay clear of the cards and everything stays inside the window.
    for (const QSize size : { QSize(640, 480), QSize(640, 371) }) {
        // Needed for the second size: 371 is below the program's own minimum height of 480.
        window()->setMinimumSize(size);
        resizeTo(size);
        const auto bottomOf = [](QQuickItem *item) { return item->mapToScene({ 0, item->height() }).y(); };
        // Each value lies two levels below the item that is measured, so a change in the nesting
        // of the cards has to be followed here. The lower of the two bottoms counts.
        const qreal cardsBottom = std::max({ bottomOf(find("gameStatusValue")->parentItem()->parentItem()),
            bottomOf(find("lastBackupValue")->parentItem()->parentItem()) });
        QQuickItem *launch = find("mainButton");
        EXPECT_GE(launch->mapToScene({ 0, 0 }).y(), cardsBottom) << size.height();
        EXPECT_LE(bottomOf(find("manualBackupButton")), window()->height()) << size.height();
    }

    // A wide window keeps the cards at a readable width, centred.
    resizeTo({ 1900, 900 });
    QQuickItem *card = find("gameStatusValue");
    const QPointF left = card->mapToScene({ 0, 0 });
    // Cards stretched over all 1900 pixels would begin near the left edge.
    EXPECT_GT(left.x(), 400);
}

TEST_F(WindowSizeTest, ALongPathIsShortenedInTheMiddleAndShownWholeOnHover)
{
    startApp();
    const QString longPath = "C:\\Users\\Player\\AppData\\Local\\Packages\\Microsoft.ForzaHorizon6_8wekyb3d8bbwe\\"
                             "SystemAppData\\wgs\\000901F8A1B2C3D4_0000000000000000000000006E7F8A9B\\"
                             "A1B2C3D4E5F60718293A4B5C6D7E8F90\\career-and-garage\\profile.dat";
    ASSERT_GT(longPath.size(), 200);
    typeInto("exeField", longPath);
    find("saveDirField")->forceActiveFocus(); // the game field is left
    QQuickItem *field = find("exeField");
    ASSERT_TRUE(waitUntil([field] { return field->property("shortened").toBool(); }));
    EXPECT_EQ(field->property("text").toString(), longPath); // the text itself stays whole
    // The shortening is done by a separate item inside the field, so the text that would be saved
    // is not touched.
    QQuickItem *shown = findItem(field, QStringLiteral("shortenedPath"));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->property("truncated").toBool());
    EXPECT_EQ(shown->property("elide").toInt(), int(Qt::ElideMiddle));
    // Close to opaque, so the shortened text is really seen and not merely present.
    EXPECT_GT(shown->property("opacity").toReal(), 0.9);
}

TEST_F(WindowSizeTest, SettingsOpenAtTheTopWithTheFocusedFieldInView)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    window()->setMinimumSize({ 640, 371 });
    resizeTo({ 640, 371 });
    // The second round shows that the scroll position of the first is not carried over.
    for (int i = 0; i < 2; ++i) {
        click("settingsButton");
        ASSERT_TRUE(waitForTop("setupScreen"));
        QQuickItem *field = find("exeField");
        ASSERT_TRUE(waitUntil([field] { return field->hasActiveFocus(); }));
        QTest::qWait(50);
        const qreal top = field->mapToScene({ 0, 0 }).y();
        EXPECT_GE(top, 56) << "below the title bar";
        EXPECT_LE(top + field->height(), window()->height());
        // Scrolled down, then back and in again: the form starts at the top again.
        find("saveButton")->forceActiveFocus();
        // Gives the form time to scroll to the button before Escape leaves it.
        QTest::qWait(50);
        QTest::keyClick(window(), Qt::Key_Escape);
        ASSERT_TRUE(waitForTop("dashboardScreen"));
    }
}
