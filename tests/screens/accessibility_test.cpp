#include "screen_fixture.h"
#include "support/test_support.h"

#include <QAccessible>
#include <QQuickWindow>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

struct Control {
    QString name;
    QAccessible::Role role;
};

class AccessibilityTest : public ScreenTest {
protected:
    void SetUp() override
    {
        ScreenTest::SetUp();
        // What a screen reader does first: it makes the tree exist.
        QAccessible::setActive(true);
    }

    // Every control a keyboard can reach on the window, as the accessibility tree shows it.
    QList<Control> focusableControls() const
    {
        QList<Control> out;
        collect(QAccessible::queryAccessibleInterface(window()), out, 0);
        return out;
    }
    static void collect(QAccessibleInterface *node, QList<Control> &out, int depth)
    {
        if (!node || depth > 64)
            return;
        const QAccessible::State state = node->state();
        if (state.focusable && !state.invisible && node->role() != QAccessible::Window)
            out.append({ node->text(QAccessible::Name), node->role() });
        for (int i = 0; i < node->childCount(); ++i)
            collect(node->child(i), out, depth + 1);
    }
    // Every name in the tree, whatever the node's role and state.
    static void collectNames(QAccessibleInterface *node, QStringList &out, int depth)
    {
        if (!node || depth > 64)
            return;
        out << node->text(QAccessible::Name);
        for (int i = 0; i < node->childCount(); ++i)
            collectNames(node->child(i), out, depth + 1);
    }
    QStringList namesInTree() const
    {
        QStringList out;
        collectNames(QAccessible::queryAccessibleInterface(window()), out, 0);
        return out;
    }
    QStringList names() const
    {
        QStringList out;
        for (const Control &control : focusableControls())
            out << control.name;
        return out;
    }
    void expectEveryControlNamed(const char *screen) const
    {
        const QList<Control> controls = focusableControls();
        EXPECT_FALSE(controls.isEmpty()) << screen;
        for (const Control &control : controls)
            EXPECT_FALSE(control.name.trimmed().isEmpty()) << screen << ": a control of role " << int(control.role);
    }
};

} // namespace

TEST_F(AccessibilityTest, EveryControlOfTheSetupViewHasItsOwnName)
{
    startApp();
    ASSERT_TRUE(waitForTop("setupScreen"));
    expectEveryControlNamed("setup");
    const QStringList all = names();
    for (const char *name : { "Game Executable", "Save Directory", "Backup Target Directory",
             "Browse for Game Executable", "Browse for Save Directory", "Browse for Backup Target Directory",
             "Auto-Backup Interval (Minutes)", "Backup on Game Launch" })
        EXPECT_TRUE(all.contains(name)) << name << " in " << all.join('|').toStdString();
    // "Save & Continue" is disabled on a first start, and a disabled button takes no focus:
    // Qt 6.4 still lists it as a button, Qt 6.8 leaves only its label in the tree. Either way
    // its words can be read, and once the form is complete it is a control of that name.
    EXPECT_TRUE(namesInTree().contains("Save & Continue")) << namesInTree().join('|').toStdString();
    // Paths that are there: one marked wrong would keep the button disabled.
    makeExistingPaths();
    typeInto("exeField", game());
    typeInto("saveDirField", saves());
    typeInto("backupDirField", backups());
    ASSERT_TRUE(waitUntil([this] { return find("saveButton")->isEnabled(); }));
    expectEveryControlNamed("complete setup");
    EXPECT_TRUE(names().contains("Save & Continue")) << names().join('|').toStdString();
}

TEST_F(AccessibilityTest, EveryControlOfTheDashboardAndItsPagesHasAName)
{
    makeExistingPaths();
    writeConfig(game(), saves(), backups(), "5");
    writeFile(m_dir.filePath("backups/first-boot/20261216_003712_savefile/profile.dat"), "first");
    writeFile(m_dir.filePath("backups/manual-save/20261216_010000_savefile/profile.dat"), "later");
    startApp();
    ASSERT_TRUE(waitForTop("dashboardScreen"));
    expectEveryControlNamed("dashboard");
    QStringList all = names();
    for (const char *name : { "LAUNCH GAME", "Manual Backup", "Backups", "Settings" })
        EXPECT_TRUE(all.contains(name)) << name << " in " << all.join('|').toStdString();

    click("settingsButton");
    ASSERT_TRUE(waitForTop("setupScreen"));
    expectEveryControlNamed("settings");
    EXPECT_TRUE(names().contains("Back"));
    click("backButton");
    ASSERT_TRUE(waitForTop("dashboardScreen"));

    click("backupsButton");
    ASSERT_TRUE(waitForTop("backupsScreen"));
    QQuickItem *list = find("backupList");
    ASSERT_TRUE(waitUntil([list] { return list->property("count").toInt() == 2; }));
    QTest::qWait(50);
    expectEveryControlNamed("backups");
    // The highlighted row is the list's stop and is named after its backup.
    EXPECT_TRUE(names().contains("manual backup of 16 Dec 2026 01:00:00")) << names().join('|').toStdString();
    // Each row's actions say which backup they act on; those of the other rows are in the
    // tree too, off the Tab chain until their row is highlighted.
    all = namesInTree();
    for (const char *name : { "Back", "Refresh", "Restore the launch backup of 16 Dec 2026 00:37:12",
             "Open the folder of the launch backup of 16 Dec 2026 00:37:12",
             "Restore the manual backup of 16 Dec 2026 01:00:00" })
        EXPECT_TRUE(all.contains(name)) << name << " in " << all.join('|').toStdString();
}

// Qt 6.4 does not report a disabled control as disabled to a screen reader: a disabled
// button says so in its description, and drops it once it can be pressed.
TEST_F(AccessibilityTest, ADisabledButtonIsAnnouncedAsUnavailable)
{
    makeExistingPaths();
    startApp();
    ASSERT_TRUE(waitForTop("setupScreen"));
    QQuickItem *save = find("saveButton");
    ASSERT_FALSE(save->isEnabled());
    QAccessibleInterface *node = QAccessible::queryAccessibleInterface(save);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->text(QAccessible::Name), "Save & Continue");
    EXPECT_EQ(node->text(QAccessible::Description), "Unavailable");
    // Paths that are there: a path already marked wrong keeps the button disabled.
    typeInto("exeField", game());
    typeInto("saveDirField", saves());
    typeInto("backupDirField", backups());
    ASSERT_TRUE(waitUntil([save] { return save->isEnabled(); }));
    EXPECT_EQ(node->text(QAccessible::Description), "");
}
