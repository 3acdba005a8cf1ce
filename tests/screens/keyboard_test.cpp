#include "app/backup_verifier.h"
#include "app/backups_controller.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QAccessible>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class KeyboardTest : public ScreenTest {
protected:
    // Gives an empty name both when nothing has the focus and when the focused item has no name.
    QString focusedName() const
    {
        QQuickItem *item = window()->activeFocusItem();
        return item ? item->objectName() : QString();
    }
    // For a failure message: the chain of items that hold the focus.
    std::string focusChain() const
    {
        std::string out;
        for (QQuickItem *item = window()->activeFocusItem(); item; item = item->parentItem())
            out += std::string(item->metaObject()->className()) + ":" + item->objectName().toStdString() + " < ";
        return out;
    }
    void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Goes to the window and not to a chosen item, so a key pressed while the wrong control
        // has the focus makes the test fail.
        QTest::keyClick(window(), key, modifiers);
    }
    // The focus ring drawn on (or inside) the focused control.
    bool focusRingShown() const
    {
        QQuickItem *item = window()->activeFocusItem();
        QQuickItem *ring = item ? findItem(item, QStringLiteral("focusRing")) : nullptr;
        return ring && ring->isVisible();
    }
};

} // namespace

TEST_F(KeyboardTest, TheSetupFormStartsInItsFirstFieldAndEnterSavesIt)
{
    makeExistingPaths();
    startApp();
    ASSERT_TRUE(waitUntil([this] { return focusedName() == "exeField"; })) << focusChain();

    typeInto("exeField", game());
    typeInto("saveDirField", saves());
    typeInto("backupDirField", backups());
    // An incomplete form ignores Enter; a complete one is saved by it from any field.
    typeInto("intervalField", "0");
    press(Qt::Key_Return);
    settle();
    EXPECT_EQ(rootContent(), "setup");
    typeInto("intervalField", "3");
    find("saveDirField")->forceActiveFocus();
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
    EXPECT_EQ(*app().config()->backupIntervalMinutes(), 3);
    EXPECT_TRUE(waitUntil([this] { return focusedName() == "mainButton"; })) << focusedName().toStdString();
}

TEST_F(KeyboardTest, TabShowsARingAndEnterPressesTheFocusedButton)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    ASSERT_TRUE(waitUntil([this] { return focusedName() == "mainButton"; })) << focusedName().toStdString();

    // Every control on the Tab chain of the dashboard shows that it has the focus.
    QStringList visited;
    for (int i = 0; i < 4; ++i) {
        press(Qt::Key_Tab);
        visited << focusedName();
        EXPECT_TRUE(focusRingShown()) << focusedName().toStdString();
    }
    // Only membership is checked, so the order of the controls may change without breaking the
    // test.
    EXPECT_TRUE(visited.contains("manualBackupButton")) << visited.join(',').toStdString();
    EXPECT_TRUE(visited.contains("settingsButton")) << visited.join(',').toStdString();

    // Four Tabs may have ended on another control, so this goes on round the chain until the
    // settings button has the focus.
    while (focusedName() != "settingsButton")
        press(Qt::Key_Tab);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForTop("setupScreen"));
    // Opened from the dashboard, the form starts in its first field just as it does on first use.
    EXPECT_TRUE(waitUntil([this] { return focusedName() == "exeField"; })) << focusedName().toStdString();
}

TEST_F(KeyboardTest, EscapeAndAltLeftGoBackFromAPushedPage)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    struct Case {
        const char *button, *screen;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Case cases[] = {
        { "settingsButton", "setupScreen", Qt::Key_Escape, Qt::NoModifier },
        { "settingsButton", "setupScreen", Qt::Key_Left, Qt::AltModifier },
        { "backupsButton", "backupsScreen", Qt::Key_Escape, Qt::NoModifier },
        { "backupsButton", "backupsScreen", Qt::Key_Left, Qt::AltModifier },
    };
    for (const Case &c : cases) {
        click(c.button);
        ASSERT_TRUE(waitForTop(c.screen)) << c.screen;
        if (c.screen == QLatin1String("setupScreen"))
            typeInto("intervalField", "9"); // the keys work from inside a field too
        press(c.key, c.modifiers);
        ASSERT_TRUE(waitForTop("dashboardScreen")) << c.screen;
        EXPECT_EQ(pageDepth(), 1);
    }
    // Going back does not save what was typed.
    EXPECT_EQ(*app().config()->backupIntervalMinutes(), 5);
    // On the root's own screen there is nowhere to go back to.
    press(Qt::Key_Escape);
    settle();
    EXPECT_EQ(topScreen()->objectName(), "dashboardScreen");
}

TEST_F(KeyboardTest, TheBackupsListScrollsByRowPageAndToEitherEnd)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    for (int i = 0; i < 40; ++i) {
        writeFile(
            m_dir.filePath(
                QStringLiteral("backups/manual-save/20250314_10%1_savefile/a.dat").arg(i, 4, 10, QLatin1Char('0'))),
            "x");
    }
    startApp();
    click("backupsButton");
    ASSERT_TRUE(waitForTop("backupsScreen"));
    QQuickItem *list = find("backupList");
    ASSERT_TRUE(waitUntil([list] { return list->property("count").toInt() == 40; }));
    ASSERT_TRUE(waitUntil([list] { return list->hasActiveFocus(); }));
    const auto current = [list] { return list->property("currentIndex").toInt(); };
    const auto top = [list] { return list->property("contentY").toReal() - list->property("originY").toReal(); };

    press(Qt::Key_Down);
    EXPECT_EQ(current(), 1);
    press(Qt::Key_PageDown);
    const int afterPage = current();
    EXPECT_GT(afterPage, 2);
    press(Qt::Key_End);
    EXPECT_EQ(current(), 39);
    EXPECT_TRUE(waitUntil([&] { return top() > 0; }));
    press(Qt::Key_PageUp);
    EXPECT_EQ(current(), 39 - (afterPage - 1));
    press(Qt::Key_Home);
    EXPECT_EQ(current(), 0);
    EXPECT_TRUE(waitUntil([&] { return top() == 0; }));

    // Esc in a confirmation closes it and keeps the page; with its safe answer focused, Enter
    // keeps the backup too.
    auto *dialog = topScreen()->findChild<QObject *>(QStringLiteral("deleteDialog"));
    for (Qt::Key key : { Qt::Key_Escape, Qt::Key_Return }) {
        click("deleteButton");
        ASSERT_TRUE(waitUntil([dialog] { return dialog->property("opened").toBool(); }));
        press(key);
        ASSERT_TRUE(waitUntil([dialog] { return !dialog->property("visible").toBool(); }));
        settle();
        EXPECT_EQ(topScreen()->objectName(), "backupsScreen");
        EXPECT_EQ(list->property("count").toInt(), 40);
    }
}

namespace {

// The stops of a page's Tab chain, as a player meets them: a control by its name, and the
// row of the Backups list it belongs to ("restoreButton@1"; the row itself is "row@1").
class TabOrderTest : public KeyboardTest {
protected:
    void SetUp() override
    {
        KeyboardTest::SetUp();
        QAccessible::setActive(true);
    }
    QString stop() const
    {
        QQuickItem *item = window()->activeFocusItem();
        if (!item)
            return QStringLiteral("(none)");
        for (QQuickItem *up = item; up; up = up->parentItem()) {
            if (!up->objectName().startsWith(QLatin1String("backupRow")))
                continue;
            const QString row = up->objectName().mid(9);
            return (up == item ? QStringLiteral("row") : item->objectName()) + QLatin1Char('@') + row;
        }
        return item->objectName().isEmpty() ? QString::fromLatin1(item->metaObject()->className()) : item->objectName();
    }
    // Presses `key` until the focus is back where it started (at most `limit` times).
    QStringList walk(Qt::Key key, int limit = 20)
    {
        const QString start = stop();
        QStringList stops { start };
        for (int i = 0; i < limit; ++i) {
            press(key);
            QTest::qWait(10);
            checkStop();
            if (stop() == start)
                break;
            stops << stop();
        }
        return stops;
    }
    // Every stop is a control the player can see and a screen reader can name.
    void checkStop()
    {
        QQuickItem *item = window()->activeFocusItem();
        ASSERT_TRUE(item);
        EXPECT_TRUE(item->isVisible()) << stop().toStdString();
        // Without a platform's accessibility (offscreen) a button with only a text makes no
        // node; its text is its name.
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(item);
        const QString name = accessible ? accessible->text(QAccessible::Name) : item->property("text").toString();
        EXPECT_FALSE(name.isEmpty()) << stop().toStdString();
    }
    static QStringList reversed(QStringList stops)
    {
        std::reverse(stops.begin() + 1, stops.end());
        return stops;
    }
};

} // namespace

TEST_F(TabOrderTest, EveryPageIsWalkedInReadingOrderBothWays)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    for (const char *stamp : { "20250314_101500", "20250314_101600", "20250314_101700" })
        writeFile(
            m_dir.filePath(QStringLiteral("backups/manual-save/%1_savefile/a.dat").arg(QLatin1String(stamp))), "x");
    startApp();
    ASSERT_TRUE(waitUntil([this] { return focusedName() == "mainButton"; }));

    // Each page's stops in reading order, from the stop the page opens on; Tab walks them
    // round to that stop again, Shift+Tab the other way. On the Backups page the second row
    // is highlighted: its buttons follow it, and no other row's.
    struct Page {
        const char *button, *screen;
        QStringList stops;
    };
    const Page pages[] = {
        { nullptr, "dashboardScreen", { "mainButton", "manualBackupButton", "backupsButton", "settingsButton" } },
        { "backupsButton", "backupsScreen",
            { "row@1", "verifyButton@1", "openFolderButton@1", "deleteButton@1", "restoreButton@1", "backButton",
                "refreshButton", "verifyAllButton" } },
        { "settingsButton", "setupScreen",
            { "exeField", "exeBrowse", "saveDirField", "saveDirBrowse", "backupDirField", "backupDirBrowse",
                "intervalField", "launchSwitch", "keepLaunchBox", "keepManualBox", "saveButton", "secondPlaceSwitch",
                "backButton" } },
    };
    for (const Page &page : pages) {
        SCOPED_TRACE(page.screen);
        if (page.button) {
            press(Qt::Key_Escape);
            ASSERT_TRUE(waitForTop("dashboardScreen"));
            click(page.button);
            ASSERT_TRUE(waitForTop(page.screen));
        }
        if (page.screen == QLatin1String("backupsScreen")) {
            QQuickItem *list = find("backupList");
            ASSERT_TRUE(waitUntil([list] { return list->property("count").toInt() == 3; }));
            ASSERT_TRUE(waitUntil([list] { return list->hasActiveFocus(); }));
            press(Qt::Key_Down);
        }
        ASSERT_TRUE(waitUntil([&] { return stop() == page.stops.first(); })) << stop().toStdString();
        EXPECT_EQ(walk(Qt::Key_Tab).join(' ').toStdString(), page.stops.join(' ').toStdString());
        EXPECT_EQ(stop(), page.stops.first());
        EXPECT_EQ(walk(Qt::Key_Backtab).join(' ').toStdString(), reversed(page.stops).join(' ').toStdString());
        if (page.screen == QLatin1String("backupsScreen")) {
            EXPECT_EQ(find("backupList")->property("currentIndex").toInt(), 1);
        }
    }
}

TEST_F(TabOrderTest, EnterActsOnlyOnTheChosenRowAndTheHighlightStaysWithTheBackupActedOn)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    writeFile(m_dir.filePath("game/saves/profile.dat"), "now");
    for (int i = 0; i < 30; ++i)
        writeFile(m_dir.filePath(QStringLiteral("backups/manual-save/20250314_10%1_savefile/profile.dat")
                                     .arg(i, 4, 10, QLatin1Char('0'))),
            QByteArray::number(i));
    startApp();
    openBackups();
    QQuickItem *list = find("backupList");
    ASSERT_TRUE(waitUntil([list] { return list->property("count").toInt() == 30; }));
    ASSERT_TRUE(waitUntil([list] { return list->hasActiveFocus(); }));
    const auto current = [list] { return list->property("currentIndex").toInt(); };
    auto *restore = topScreen()->findChild<QObject *>(QStringLiteral("restoreDialog"));
    auto *remove = topScreen()->findChild<QObject *>(QStringLiteral("deleteDialog"));

    // Enter on the row itself, and Shift+Tab away and back, open nothing and move nothing.
    for (int i = 0; i < 12; ++i)
        press(Qt::Key_Down);
    ASSERT_EQ(stop(), "row@12");
    // The highlighted row is marked as the keys' place, also while one of its buttons has them.
    QQuickItem *row12 = findItem(topScreen(), QStringLiteral("backupRow12"));
    EXPECT_TRUE(row12->property("marked").toBool());
    press(Qt::Key_Tab);
    EXPECT_EQ(stop(), "verifyButton@12");
    EXPECT_TRUE(row12->property("marked").toBool());
    press(Qt::Key_Backtab);
    press(Qt::Key_Return);
    press(Qt::Key_Backtab);
    EXPECT_EQ(stop(), "verifyAllButton");
    press(Qt::Key_Tab);
    EXPECT_EQ(stop(), "row@12");
    EXPECT_FALSE(restore->property("visible").toBool());
    EXPECT_FALSE(remove->property("visible").toBool());

    // The restore of row 12 restores row 12's backup; afterwards (a safety copy came in at the
    // top) the highlight is on that backup again, with the keys on its Restore.
    const QString chosen = state<BackupsController>("backupsController")->backups()[12].toMap()["path"].toString();
    while (!stop().startsWith("restoreButton"))
        press(Qt::Key_Tab);
    EXPECT_EQ(stop(), "restoreButton@12");
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([restore] { return restore->property("opened").toBool(); }));
    EXPECT_EQ(restore->property("index").toInt(), 12);
    press(Qt::Key_Tab); // from the safe answer to Restore
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    EXPECT_TRUE(messageIsSuccess()) << message()->toStdString();
    EXPECT_EQ(readFile(m_dir.filePath("game/saves/profile.dat")), QByteArray::number(30 - 1 - 12));
    auto *controller = state<BackupsController>("backupsController");
    ASSERT_TRUE(waitUntil([&] {
        const QVariantList rows = controller->backups();
        return rows.size() == 31 && current() >= 0 && rows[current()].toMap()["path"].toString() == chosen
            && stop().startsWith("restoreButton");
    })) << current()
        << " " << stop().toStdString();

    // A delete takes the backup away: the one after it is highlighted, the keys on the row.
    const int deleted = current();
    const QString next = controller->backups()[deleted + 1].toMap()["path"].toString();
    press(Qt::Key_Backtab); // Delete
    ASSERT_TRUE(stop().startsWith("deleteButton")) << stop().toStdString();
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([remove] { return remove->property("opened").toBool(); }));
    press(Qt::Key_Tab);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] {
        const QVariantList rows = controller->backups();
        return rows.size() == 30 && current() == deleted && rows[current()].toMap()["path"].toString() == next
            && stop() == QStringLiteral("row@%1").arg(deleted);
    })) << current()
        << " " << stop().toStdString();
}

TEST_F(KeyboardTest, TheTextCursorBlinksOnlyAWhileAndOnlyInTheActiveWindow)
{
    startApp();
    QQuickItem *field = find("exeField");
    ASSERT_TRUE(waitUntil([field] { return field->hasActiveFocus(); }));
    ASSERT_TRUE(waitUntil([this] { return window()->isActive(); }));
    QQuickItem *cursor = findItem(field, QStringLiteral("textCursor"));
    ASSERT_TRUE(cursor);
    // A short while instead of the desktop's seconds.
    field->setProperty("blinkFor", 300);
    typeInto("exeField", "C:\\Games");
    EXPECT_TRUE(waitUntil([cursor] { return cursor->property("blinking").toBool(); }));
    // Then it stays lit and nothing repaints it.
    EXPECT_TRUE(waitUntil([cursor] { return !cursor->property("blinking").toBool(); }));
    EXPECT_TRUE(cursor->isVisible());
    EXPECT_EQ(cursor->opacity(), 1.0);
    // A key wakes it again.
    QTest::keyClick(window(), Qt::Key_Left);
    EXPECT_TRUE(waitUntil([cursor] { return cursor->property("blinking").toBool(); }));

    // Another window has the keys: no cursor at all, and no blink.
    QWindow other;
    other.resize(100, 100);
    other.show();
    other.requestActivate();
    ASSERT_TRUE(waitUntil([this] { return !window()->isActive(); }));
    EXPECT_TRUE(waitUntil([cursor] { return !cursor->isVisible() && !cursor->property("blinking").toBool(); }));
    window()->requestActivate();
    ASSERT_TRUE(waitUntil([this] { return window()->isActive(); }));
    EXPECT_TRUE(waitUntil([cursor] { return cursor->isVisible() && cursor->property("blinking").toBool(); }));
}

TEST_F(KeyboardTest, AButtonPressedWithEnterKeepsTheKeysAndItsRingOnceItsWorkIsDone)
{
    makeExistingPaths();
    writeFile(m_dir.filePath("game/saves/profile.dat"), "laps");
    writeConfig(game(), saves(), backups(), "5");
    startApp();
    ASSERT_TRUE(waitUntil([this] { return focusedName() == "mainButton"; }));
    press(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), "manualBackupButton");
    QQuickItem *button = find("manualBackupButton");
    press(Qt::Key_Return);
    // Off while it copies, then on again with the keys and the ring.
    ASSERT_TRUE(waitUntil([this] { return message().has_value(); }));
    ASSERT_TRUE(waitUntil([button] { return button->isEnabled(); }));
    EXPECT_TRUE(waitUntil([this] { return focusedName() == "manualBackupButton"; })) << focusChain();
    EXPECT_TRUE(focusRingShown());
}
