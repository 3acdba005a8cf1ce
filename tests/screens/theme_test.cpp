/*
 * Checks that the running screens use the bundled fonts and that icon names are drawn as icons.
 * The tests ask the QML Theme object for the font families, then shape the texts of the screen on
 * top with Qt's own layout. They walk from the setup view to the dashboard and the backups, since
 * only the current top screen is examined each time.
 */
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickWindow>
#include <QTextLayout>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class ThemeTest : public ScreenTest {
protected:
    // The Theme singleton as the screens see it.
    QObject *theme()
    {
        // Evaluated in the context of the top screen, so the name resolves through that screen's
        // own imports; startApp() must have run before.
        QQmlExpression expression(qmlContext(topScreen()), topScreen(), QStringLiteral("Theme"));
        auto *theme = expression.evaluate().value<QObject *>();
        EXPECT_TRUE(theme);
        return theme;
    }

    // Every icon text in the screen on top must shape into one glyph of the icon font:
    // a misspelt name would show as letters.
    void expectIconsRenderAsIcons()
    {
        const QString iconFamily = theme()->property("iconFont").toString();
        int icons = 0;
        for (QObject *o : topScreen()->findChildren<QObject *>()) {
            if (!o->inherits("QQuickText") || o->property("font").value<QFont>().family() != iconFamily)
                continue;
            const QString name = o->property("text").toString();
            if (name.isEmpty())
                continue; // a button without an icon
            ++icons;
            EXPECT_TRUE(isOneGlyph(name, o->property("font").value<QFont>())) << name.toStdString();
        }
        // A lower bound keeps the check from passing on a screen where no icon text was found.
        EXPECT_GE(icons, 4);
    }

    // The icon font joins a whole name into one ligature: the 13 characters of "warning_amber"
    // become a single glyph. Index 0 is the font's mark for a missing character, so it does not
    // count.
    static bool isOneGlyph(const QString &text, const QFont &font)
    {
        QTextLayout layout(text, font);
        // Glyph runs exist only after a line has been laid out between these two calls.
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        QList<quint32> glyphs;
        for (const QGlyphRun &run : layout.glyphRuns())
            glyphs += run.glyphIndexes();
        return glyphs.size() == 1 && glyphs.first() != 0;
    }
};

} // namespace

TEST_F(ThemeTest, TheThemeNamesTheBundledFamilies)
{
    startApp();
    const QStringList families = QFontDatabase::families();
    for (const char *role : { "bodyFont", "headingFont", "iconFont" })
        EXPECT_TRUE(families.contains(theme()->property(role).toString())) << role;
    EXPECT_EQ(window()->property("font").value<QFont>().family(), theme()->property("bodyFont").toString());
}

TEST_F(ThemeTest, BothScreensDrawTheirIconsAsIcons)
{
    makeExistingPaths();
    startApp();
    // The check itself: a name this font version lacks comes out as letters.
    QFont iconFont(theme()->property("iconFont").toString());
    ASSERT_TRUE(isOneGlyph("warning_amber", iconFont));
    ASSERT_FALSE(isOneGlyph("warning_amber_rounded", iconFont));

    expectIconsRenderAsIcons(); // the setup view
    runTask([this] { return app().config()->savePaths(game(), saves(), backups(), 5, true); });
    ASSERT_EQ(rootContent(), "dashboard");
    expectIconsRenderAsIcons();

    // One backup must exist before the page opens, so that the list has a row whose icons can be
    // checked.
    writeFile(m_dir.filePath("backups/manual-save/20250314_101500_savefile/a.dat"), "a");
    click("backupsButton");
    ASSERT_TRUE(waitUntil([this] {
        auto *backups = topScreen()->findChild<QObject *>("backupsController");
        // An empty list while scanning looks like an empty result, so both conditions are needed.
        return backups && !backups->property("isScanning").toBool() && !backups->property("backups").toList().isEmpty();
    }));
    expectIconsRenderAsIcons();
}
