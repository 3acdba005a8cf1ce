#include "app/path_text.h"
#include "app/setup_screen_state.h"
#include "core/config_manager.h"
#include "screen_fixture.h"
#include "support/test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QQuickWindow>
#include <QTest>

using namespace kestrane;
using namespace kestrane::test;

namespace {

class SetupInputTest : public ScreenTest {
protected:
    bool shown(const char *objectName) const { return find(objectName)->isVisible(); }
    static PlatformFileDialogs &platform()
    {
        static PlatformFileDialogs dialogs;
        return dialogs;
    }
    static QFileDialog *visibleFileDialog()
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *found = qobject_cast<QFileDialog *>(widget); found && found->isVisible())
                return found;
        }
        return nullptr;
    }
};

// Where `text` is drawn and can be seen, in window coordinates (after any scaling).
QList<QRectF> seenPlaces(QQuickItem *item, const QString &text)
{
    QList<QRectF> places;
    // Stops at a hidden or fully transparent item, which hides everything below it. Opacity is
    // tested at each level on the way down because an item's own value does not tell of a
    // transparent parent.
    if (!item->isVisible() || item->opacity() == 0)
        return places;
    if (item->inherits("QQuickText") && item->property("text").toString() == text)
        places << item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    for (QQuickItem *child : item->childItems())
        places += seenPlaces(child, text);
    return places;
}

} // namespace

TEST_F(SetupInputTest, AnIntervalThatIsNoWholePositiveNumberSaysWhy)
{
    startApp();
    // Paths that are there: one marked wrong would keep the button disabled.
    makeExistingPaths();
    typeInto("exeField", game());
    typeInto("saveDirField", saves());
    typeInto("backupDirField", backups());
    struct Case {
        const char *interval;
        bool accepted;
    };
    const Case cases[] = {
        { "5", true },
        { " 7 ", true },
        { "+3", true },
        { "1440", true }, // a day
        { "0x0A", true }, // the settings file's rule: hexadecimal too
        { "0X10", true },
        { "2000", true }, // no upper bound
        { "99999999", true },
        { "0x", false },
        { "-0x5", false },
        { "0", false },
        { "-1", false },
        { "abc", false },
        { "five", false },
        { "5 min", false },
        { "5.5", false },
        { "", false },
    };
    for (const Case &c : cases) {
        typeInto("intervalField", c.interval);
        EXPECT_EQ(isEnabled("saveButton"), c.accepted) << c.interval;
        EXPECT_EQ(shown("intervalProblem"), !c.accepted) << c.interval;
        if (!c.accepted) {
            EXPECT_EQ(textOf("intervalProblem"), "Enter a whole number of minutes, 1 or more.") << c.interval;
        }
    }
}

TEST(PathText, QuotesAndWhiteSpaceAroundAPathAreDropped)
{
    // White space goes first, then one matching pair of quotes at the two ends. So the third case
    // loses its space, tab and quotes but keeps the backslash before the closing quote. A lone
    // quote, or quotes in the middle, may be part of a name and stay.
    const std::pair<const char *, const char *> cases[] = {
        { "\"C:\\Games\\Forza Horizon 6\\game.exe\"", "C:\\Games\\Forza Horizon 6\\game.exe" },
        { "  D:\\Backups  ", "D:\\Backups" },
        { " \"D:\\Backups\\\" \t", "D:\\Backups\\" },
        { "'/home/player/saves'", "/home/player/saves" },
        { "\"half quoted", "\"half quoted" },
        { "C:\\My \"quoted\" folder", "C:\\My \"quoted\" folder" },
        { "   ", "   " }, // only white space: kept as typed
        { "", "" },
    };
    for (const auto &[typed, clean] : cases)
        EXPECT_EQ(cleanedPath(typed), clean) << typed;
}

TEST(PathText, SaveAndBackupFoldersThatOverlapAreFound)
{
    struct Case {
        const char *saves, *backups;
        FolderOverlap overlap;
    };
    // Folders are compared part by part, not as plain text: "/data/saves-backup" begins with
    // "/data/saves" yet lies beside it. Quotes, "." and ".." are worked out first, so
    // "/data/x/../saves/kestrane" counts as inside the saves. An empty path overlaps nothing.
    const Case cases[] = {
        { "/data/saves", "/data/backups", FolderOverlap::None },
        { "/data/saves", "/data/saves-backup", FolderOverlap::None },
        { "/data/saves", "/data/saves", FolderOverlap::Same },
        { "/data/saves/", "\"/data/./saves\" ", FolderOverlap::Same },
        { "/data/saves", "/data/saves/kestrane", FolderOverlap::BackupsInsideSaves },
        { "/data/saves", "/data/x/../saves/kestrane", FolderOverlap::BackupsInsideSaves },
        { "/data/saves", "/data", FolderOverlap::SavesInsideBackups },
        { "", "/data", FolderOverlap::None },
    };
    for (const Case &c : cases)
        EXPECT_EQ(folderOverlap(c.saves, c.backups), c.overlap) << c.saves << " | " << c.backups;
}

TEST_F(SetupInputTest, APastedQuotedPathIsTakenWithoutItsQuotes)
{
    makeExistingPaths();
    startApp();
    typeInto("exeField", " \"" + game() + "\" ");
    typeInto("saveDirField", saves() + "  ");
    // The path is checked as it will be saved, so no problem shows while typing on.
    EXPECT_TRUE(waitUntil([this] { return textOf("exeField") == game(); })); // tidied once the field was left
    settle(); // the check of what was typed
    EXPECT_FALSE(find("exeProblem")->isVisible()) << textOf("exeProblem").toStdString();
    typeInto("backupDirField", "'" + backups() + "'");
    typeInto("intervalField", "5");
    click("saveButton");
    ASSERT_TRUE(waitUntil([this] { return rootContent() == "dashboard"; }));
    EXPECT_EQ(*app().config()->gameExecutablePath(), game());
    EXPECT_EQ(*app().config()->saveDirectory(), saves());
    EXPECT_EQ(*app().config()->backupDirectory(), backups());
}

TEST_F(SetupInputTest, ABackupFolderInsideTheSavesGetsARedLine)
{
    makeExistingPaths();
    startApp();
    typeInto("saveDirField", saves());
    // The good folder comes last, so the red line left by the case before it has to go away again.
    const std::pair<QString, QString> cases[] = {
        { saves(), "Backups would be stored inside the saves." },
        { path("game"), "The saves are inside the backup folder." },
        { backups(), "" },
    };
    for (const auto &[backupFolder, expected] : cases) {
        // Copied to a plain variable because a lambda cannot capture a structured binding before
        // C++20.
        const QString problem = expected;
        typeInto("backupDirField", backupFolder);
        EXPECT_TRUE(waitUntil([&] { return textOf("backupDirProblem") == problem; }))
            << backupFolder.toStdString() << ": " << textOf("backupDirProblem").toStdString();
        EXPECT_EQ(find("backupDirProblem")->isVisible(), !problem.isEmpty());
    }
}

TEST_F(SetupInputTest, APickerOpensAtTheFieldsPathAndOnlyOneAtATime)
{
    makeExistingPaths();
    startApp();
    typeInto("exeField", game());
    typeInto("saveDirField", saves() + "/not/made/yet");
    Gate gate;
    m_dialogs.gate = &gate;
    m_dialogs.answer = FakeFileDialogs::Answer::Cancel;

    click("exeBrowse");
    ASSERT_TRUE(waitUntil([this] { return m_dialogs.requests.size() == 1; }));
    const DialogPlace place = m_dialogs.requests[0].place;
    EXPECT_EQ(place.folder, path("game"));
    EXPECT_EQ(place.file, "ForzaHorizon6.exe");
    EXPECT_EQ(place.owner.data(), static_cast<QWindow *>(window()));
    // A second "Browse" while the first dialog is open is not a second dialog: had it opened
    // one, the request would come once a worker had found where the dialog starts.
    click("saveDirBrowse");
    settleWorkers();
    EXPECT_EQ(m_dialogs.requests.size(), 1u);

    // Each dialog answers as soon as it is asked now; the next "Browse" comes after that.
    gate.open();
    settleWorkers();
    click("saveDirBrowse"); // the nearest folder that exists
    ASSERT_TRUE(waitUntil([this] { return m_dialogs.requests.size() == 2; }));
    click("backupDirBrowse"); // nothing typed: the toolkit's choice
    ASSERT_TRUE(waitUntil([this] { return m_dialogs.requests.size() == 3; }));
    EXPECT_EQ(m_dialogs.requests[1].place.folder, saves());
    EXPECT_EQ(m_dialogs.requests[2].place.folder, "");
}

TEST_F(SetupInputTest, ThePlatformPickerIsModalToTheWindowAndOffersOnlyWhatStartsTheGame)
{
    makeExistingPaths();
    startApp();
    // Windows' dialog takes the patterns from the last parentheses and, with the details
    // hidden, shows what comes before them: the stated label over the stated patterns.
    const QStringList windows = nameFiltersFor(files::fileTypeFilter({ "exe", "lnk", "bat" }));
    ASSERT_EQ(windows.size(), 1);
    const qsizetype open = windows[0].lastIndexOf('(');
    EXPECT_EQ(windows[0].left(open).trimmed(), "Files (*.exe,*.lnk,*.bat)");
    EXPECT_EQ(windows[0].mid(open + 1).chopped(1).replace(' ', ';'), "*.exe;*.lnk;*.bat");

    const QStringList filters = nameFiltersFor(files::fileTypeFilter(files::gameFileExtensions()));
    auto picking = platform().openFile("Pick", files::fileTypeFilter(files::gameFileExtensions()), DialogPlace {});
    QFileDialog *picker = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (picker = visibleFileDialog()) != nullptr; }));
    EXPECT_TRUE(picker->testOption(QFileDialog::HideNameFilterDetails));
    EXPECT_EQ(picker->nameFilters(), filters);
    // Here the toolkit draws the dialog itself, with the same rule.
    const auto *types = picker->findChild<QComboBox *>("fileTypeCombo");
    ASSERT_TRUE(types);
    ASSERT_EQ(types->count(), 1);
    EXPECT_EQ(types->itemText(0), QString::fromStdString(files::fileTypeFilter(files::gameFileExtensions()).label));
    picker->reject();
    EXPECT_FALSE(QCoro::waitFor(picking).has_value());

    auto task = platform().chooseFolder("Pick", DialogPlace { saves(), {}, window() });
    QFileDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = visibleFileDialog()) != nullptr; }));
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(dialog->windowHandle());
    EXPECT_EQ(dialog->windowHandle()->transientParent(), static_cast<QWindow *>(window()));
    EXPECT_EQ(QDir::toNativeSeparators(dialog->directory().absolutePath()), saves());
    dialog->reject();
    EXPECT_FALSE(QCoro::waitFor(task).has_value());
}

// A field's hint shows only while the field is empty, inside it where the text goes, never
// above it over its label (as Material 3's floating placeholder would).
TEST_F(SetupInputTest, AFieldsHintShowsInsideItOnlyWhileItIsEmpty)
{
    startApp();
    struct Case {
        const char *field;
        const char *hint;
    };
    for (const Case &c : { Case { "exeField", "Enter or pick path..." }, Case { "intervalField", "e.g. 5" } }) {
        QQuickItem *field = find(c.field);
        ASSERT_TRUE(field);
        // Clears whatever the field holds at the start, since a hint is expected in an empty field
        // alone.
        typeInto(c.field, "");
        // Waited for: an empty interval brings up its problem line, and the layout moves the field.
        QList<QRectF> places;
        QRectF box;
        const bool inside = waitUntil([&] {
            // The hint and the field are measured in the same pass, as a layout change between the
            // two would make them disagree. Exactly one visible copy must lie wholly within the
            // field, so a second one drawn over the label fails.
            places = seenPlaces(field, c.hint);
            box = field->mapRectToScene(QRectF(0, 0, field->width(), field->height()));
            return places.size() == 1 && box.contains(places.first());
        });
        EXPECT_TRUE(inside) << c.field << " at y " << box.y() << " to " << box.bottom() << ", its hint drawn "
                            << places.size() << " times, first at y " << (places.isEmpty() ? -1 : places.first().y());
        typeInto(c.field, "7");
        EXPECT_TRUE(seenPlaces(field, c.hint).isEmpty()) << c.field;
    }
}
