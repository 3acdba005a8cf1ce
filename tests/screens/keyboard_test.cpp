#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QQuickWindow>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class KeyboardTest : public ScreenTest {
protected:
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
    EXPECT_TRUE(visited.contains("manualBackupButton")) << visited.join(',').toStdString();
    EXPECT_TRUE(visited.contains("settingsButton")) << visited.join(',').toStdString();

    while (focusedName() != "settingsButton")
        press(Qt::Key_Tab);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitForTop("setupScreen"));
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
