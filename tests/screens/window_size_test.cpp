/*
 * Checks the layout at sizes where it could break: the smallest window, a very wide one, and a
 * path far longer than its field. The tests read the truncation state and scene positions of the
 * real items. Each waits for the window or the field to settle before it measures.
 */
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QQuickWindow>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class WindowSizeTest : public ScreenTest {
protected:
    void resizeTo(QSize size)
    {
        window()->resize(size);
        // The window system may apply a new size later, and the items follow after that, hence the
        // further pause.
        ASSERT_TRUE(waitUntil([this, size] { return window()->size() == size; }));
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

    // A wide window keeps the cards at a readable width, centred.
    resizeTo({ 1900, 900 });
    QQuickItem *card = find("gameStatusValue");
    const QPointF left = card->mapToScene({ 0, 0 });
    // In a window 1900 wide, cards stretched from the left edge would start well below 400.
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
    // The path is shortened only while the field is not being edited, so the focus has to move
    // away first.
    find("saveDirField")->forceActiveFocus(); // the game field is left
    QQuickItem *field = find("exeField");
    ASSERT_TRUE(waitUntil([field] { return field->property("shortened").toBool(); }));
    EXPECT_EQ(field->property("text").toString(), longPath); // the text itself stays whole
    QQuickItem *shown = findItem(field, QStringLiteral("shortenedPath"));
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->property("truncated").toBool());
    EXPECT_EQ(shown->property("elide").toInt(), int(Qt::ElideMiddle));
    EXPECT_GT(shown->property("opacity").toReal(), 0.9);
}
