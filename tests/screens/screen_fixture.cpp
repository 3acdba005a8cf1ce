#include "screen_fixture.h"

#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "support/app_under_test.h"
#include "support/fake_game_platform.h"
#include "support/test_support.h"

#include <QCoroSignal>
#include <QDir>
#include <QFont>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>

namespace kestrane::test {
QCoro::Task<std::optional<QString>> FakeFileDialogs::openFile(
    QString title, files::FileTypeFilter filter, DialogPlace place)
{
    // Recorded before the reply, so a test can read what was asked while the gate still holds the
    // answer back.
    requests.push_back({ title, filter, place });
    return reply();
}

QCoro::Task<std::optional<QString>> FakeFileDialogs::chooseFolder(QString title, DialogPlace place)
{
    // No filter is stored, which tells a folder request from a file request.
    requests.push_back({ title, std::nullopt, place });
    return reply();
}

QCoro::Task<std::optional<QString>> FakeFileDialogs::reply()
{
    // The gate is asked first: once it is open its signal may have fired already, and waiting for
    // it would not end.
    if (gate && !gate->isOpen())
        co_await qCoro(gate, &Gate::opened);
    // The answer is read after the wait, so a test may still choose it while the dialog counts as
    // open.
    switch (answer) {
    case Answer::Path:
        // A copy: QCoro 0.8 moves from an lvalue that co_return converts to the result type.
        co_return std::optional<QString>(path);
    case Answer::Cancel:
        co_return std::nullopt;
    case Answer::Fail:
        break;
    }
    // Reached by Answer::Fail. As this is a coroutine, the exception appears where the caller
    // awaits the task.
    throw std::runtime_error("access denied");
}

void ScreenTest::SetUp()
{
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so nothing is written
    // without a temporary folder.
    ASSERT_TRUE(m_dir.isValid());
}

void ScreenTest::TearDown()
{
    endApp();
}

// Also runs after a test that never started the app; then only the workers are waited for.
void ScreenTest::endApp()
{
    if (m_app && m_app->backupManager()) {
        BackupManager *backups = m_app->backupManager();
        // New self-checks are stopped before the wait, or another could begin while the current
        // one is waited for.
        backups->stopSelfChecks();
        waitUntil([backups] { return !backups->isSelfCheckRunning(); }, 20000);
        // And the page's listing, sizes and records a restore or a delete began, the same way:
        // what waits on the backup queue, then on the workers.
        try {
            runTask([backups]() -> QCoro::Task<> { co_await backups->runExclusive([] {}); }, 20000);
        } catch (const std::exception &) {
            // A manager that has stopped takes no more work, and has none left to hand back.
        }
    }
    settleWorkers();
    // Destroyed last, so that work still running does not outlive the objects it uses.
    m_app.reset();
}

void ScreenTest::makeExistingPaths()
{
    writeFile(game(), "MZ");
    QDir().mkpath(saves());
    QDir().mkpath(backups());
}

void ScreenTest::writeConfig(
    const QString &gameFile, const QString &saveDir, const QString &backupDir, const QString &interval, bool onLaunch)
{
    // Goes into the folder that startApp() names as the executable's, so call this before
    // startApp().
    writeSettings(m_dir.path(), { gameFile, saveDir, backupDir, interval, onLaunch });
}

void ScreenTest::startApp()
{
    startApp(ApplicationOptions {});
}

void ScreenTest::startApp(ApplicationOptions options)
{
    // Set over whatever the caller passed, so that the app keeps to the test's own folder.
    options.executableFolder = m_dir.path();
    // The app looks for its game in the process list from the start: a stand-in game of
    // another test running at the same time must not hide these screens.
    if (!options.makeProcessManager) {
        // Only when the test brought no factory of its own.
        options.makeProcessManager = [](ConfigManager *config, BackupManager *backupManager) {
            return std::make_unique<GameProcessManager>(config, backupManager, std::make_shared<FakeGamePlatform>());
        };
    }
    m_app = std::make_unique<Application>(std::move(options));
    startAndShow(*m_app);
    FileDialogs::install(&m_app->engine(), &m_dialogs);
}

int ScreenTest::pageDepth() const
{
    return window()->property("pages").value<QObject *>()->property("depth").toInt();
}

QString ScreenTest::rootContent() const
{
    auto *root = window()->findChild<QQuickItem *>(QStringLiteral("appRoot"));
    return root ? root->property("content").toString() : QString();
}

// The dashboard and the setup view are not pages of the stack: they are loaded inside appRoot.
// When that is on top, the loaded item is returned instead, or null while nothing is loaded.
QQuickItem *ScreenTest::topScreen() const
{
    auto *top = window()->property("pages").value<QObject *>()->property("currentItem").value<QQuickItem *>();
    if (top && top->objectName() == QLatin1String("appRoot"))
        top = top->findChild<QObject *>(QStringLiteral("rootContent"))->property("item").value<QQuickItem *>();
    return top;
}

// Searches the object tree first, then the visual tree. A name that is not found is recorded as a
// failure and gives null, so do not use this to ask whether an item exists.
QQuickItem *ScreenTest::find(const char *objectName) const
{
    QQuickItem *screen = topScreen();
    auto *item = screen ? screen->findChild<QQuickItem *>(QString::fromLatin1(objectName)) : nullptr;
    // List delegates belong to the visual tree only.
    if (screen && !item)
        item = findItem(screen, QString::fromLatin1(objectName));
    EXPECT_TRUE(item) << objectName;
    return item;
}

bool ScreenTest::waitForTop(const char *objectName) const
{
    auto *pages = window()->property("pages").value<QObject *>();
    // Looks at the top screen afresh on each try, since it changes while a page opens. "busy"
    // keeps the wait going until the slide has ended.
    return waitUntil([this, pages, objectName] {
        return topScreen() && topScreen()->objectName() == QLatin1String(objectName)
            && !pages->property("busy").toBool();
    });
}

void ScreenTest::openBackups()
{
    click("backupsButton");
    ASSERT_TRUE(waitForTop("backupsScreen"));
    ASSERT_TRUE(waitUntil([this] {
        auto *controller = topScreen()->findChild<QObject *>(QStringLiteral("backupsController"));
        return controller && !controller->property("isScanning").toBool();
    }));
}

void ScreenTest::settle()
{
    // Three steps, because finished workers may queue a backup job and that job may start workers
    // again. The empty job returns once its turn on the queue has come.
    settleWorkers();
    if (BackupManager *backups = m_app ? m_app->backupManager() : nullptr)
        runTask([backups]() -> QCoro::Task<> { co_await backups->runExclusive([] {}); });
    settleWorkers();
}

void ScreenTest::click(const char *objectName)
{
    clickItem(find(objectName));
}

void ScreenTest::answerDialog(QObject *dialog, const char *buttonText)
{
    ASSERT_TRUE(dialog);
    // Waits until the dialog has fully appeared, so that its button is at its final place when
    // clicked.
    ASSERT_TRUE(waitUntil([dialog] { return dialog->property("opened").toBool(); }));
    auto *footer = dialog->property("footer").value<QQuickItem *>();
    ASSERT_TRUE(footer);
    QQuickItem *button = nullptr;
    for (QQuickItem *item : footer->findChildren<QQuickItem *>()) {
        // Goes by the text the player reads, and by class name because the button's C++ type is
        // private to Qt.
        if (item->inherits("QQuickAbstractButton") && item->property("text").toString() == buttonText)
            button = item;
    }
    ASSERT_TRUE(button) << buttonText;
    clickItem(button);
}

void ScreenTest::clickItem(QQuickItem *item)
{
    ASSERT_TRUE(item);
    // A page that is still sliding in is not where it will be drawn.
    auto *pages = window()->property("pages").value<QObject *>();
    ASSERT_TRUE(waitUntil([pages] { return !pages->property("busy").toBool(); }));
    QTest::qWait(20);
    QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    // Below the fold of a scrolling page (a banner above the form, a small window): scroll
    // it into view first, as a user would.
    if (centre.y() >= window()->height() || centre.y() < 0) {
        for (QQuickItem *parent = item->parentItem(); parent; parent = parent->parentItem()) {
            if (!parent->property("contentY").isValid())
                continue;
            // Moves the nearest scrolling parent so that the item comes to mid-window. In a window
            // 480 high with the centre at 600, the shift is 600 - 240 = 360, which brings it to
            // 240. The centre is then measured again, as the page may not have moved by the full
            // amount.
            const qreal shift = centre.y() - window()->height() / 2.0;
            parent->setProperty("contentY", parent->property("contentY").toReal() + shift);
            QTest::qWait(20);
            centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
            break;
        }
    }
    QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

void ScreenTest::typeInto(const char *objectName, const QString &text)
{
    QQuickItem *field = find(objectName);
    ASSERT_TRUE(field);
    field->forceActiveFocus();
    ASSERT_TRUE(waitUntil([field] { return field->hasActiveFocus(); }));
    // Select all and Backspace clear the old text, so the field ends up with just the new one.
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window(), Qt::Key_Backspace);
    for (const QChar ch : text)
        QTest::sendKeyEvent(QTest::Click, window(), Qt::Key_unknown, ch, Qt::NoModifier);
}

QString ScreenTest::textOf(const char *objectName) const
{
    QQuickItem *item = find(objectName);
    return item ? item->property("text").toString() : QString();
}

bool ScreenTest::isEnabled(const char *objectName) const
{
    QQuickItem *item = find(objectName);
    // An item in a disabled parent counts as disabled too.
    return item && item->isEnabled();
}

// Empty both when there is no bar and when it is hidden, so an old text is not taken for a current
// message.
std::optional<QString> ScreenTest::message() const
{
    auto *bar = findItem(window()->contentItem(), QStringLiteral("messageBar"));
    if (!bar || !bar->isVisible())
        return std::nullopt;
    return findItem(window()->contentItem(), QStringLiteral("messageBarText"))->property("text").toString();
}

bool ScreenTest::messageIsSuccess() const
{
    // Needs the bar to exist; ask message() first.
    return findItem(window()->contentItem(), QStringLiteral("messageBar"))->property("success").toBool();
}

void ScreenTest::hideMessage()
{
    findItem(window()->contentItem(), QStringLiteral("messageBar"))->setVisible(false);
}

// Gathers the texts of an item and everything below it, parents before children. Icon font texts
// are left out because they name glyphs, not words, and a field's placeholder is added to its
// text.
QStringList drawnTexts(QQuickItem *item)
{
    QStringList texts;
    if (item->inherits("QQuickText") || item->inherits("QQuickTextInput")) {
        if (item->property("font").value<QFont>().family() != QLatin1String("Material Icons")
            && !item->property("text").toString().isEmpty())
            texts << item->property("text").toString();
        if (!item->property("placeholderText").toString().isEmpty())
            texts << item->property("placeholderText").toString();
    }
    for (QQuickItem *child : item->childItems())
        texts += drawnTexts(child);
    return texts;
}

} // namespace kestrane::test
