#pragma once

#include "app/application.h"
#include "app/file_dialogs.h"

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kestrane::test {

// Lets a test decide when a faked dialog or copy answers.
class Gate : public QObject {
    Q_OBJECT
public:
    void open()
    {
        m_open = true;
        Q_EMIT opened();
    }
    bool isOpen() const { return m_open; }
Q_SIGNALS:
    void opened();

private:
    bool m_open = false;
};

// File dialogs that answer as the test says, and remember what they were asked.
class FakeFileDialogs : public FileDialogs {
public:
    enum class Answer { Path, Cancel, Fail };
    struct Request {
        QString title;
        std::optional<files::FileTypeFilter> filter; // set for the open-file dialog
        DialogPlace place;
    };

    Answer answer = Answer::Cancel;
    QString path;
    // When set, every dialog stays open until the gate opens.
    Gate *gate = nullptr;
    std::vector<Request> requests;

    QCoro::Task<std::optional<QString>> openFile(
        QString title, files::FileTypeFilter filter, DialogPlace place) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString title, DialogPlace place) override;

private:
    QCoro::Task<std::optional<QString>> reply();
};

// Starts the real application on a temporary folder (the INI file lives there) and
// drives its window as a user would.
class ScreenTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Ends the app once Kestrane's own reading of a copy has ended: a reading still under way
    // would leave its task waiting for an event loop that no longer turns.
    void endApp();

    // Creates a game file and the two folders; returns nothing.
    void makeExistingPaths();
    void writeConfig(const QString &game, const QString &saves, const QString &backups, const QString &interval,
        bool onLaunch = true);
    void startApp();
    // With test seams (a fake game platform, a short poll); the temporary folder is the executable's.
    void startApp(ApplicationOptions options);

    QString path(const QString &name) const { return QDir::toNativeSeparators(m_dir.filePath(name)); }
    QString game() const { return path("game/ForzaHorizon6.exe"); }
    QString saves() const { return path("game/saves"); }
    QString backups() const { return path("backups"); }

    QQuickWindow *window() const { return m_app->window(); }
    Application &app() const { return *m_app; }
    int pageDepth() const;
    // "setup" or "dashboard": what the root view shows under any pushed page.
    QString rootContent() const;
    // The screen on top: the pushed page, or else the root's content.
    QQuickItem *topScreen() const;
    QQuickItem *find(const char *objectName) const; // inside the top screen
    template <typename T> T *state(const char *objectName) const
    {
        return topScreen()->findChild<T *>(QString::fromLatin1(objectName));
    }

    // Waits until the screen named `objectName` is on top and no page is sliding in.
    bool waitForTop(const char *objectName) const;
    // Opens the Backups page from the dashboard and waits for its list.
    void openBackups();
    void click(const char *objectName);
    // Clicks the centre of `item` as a user would, once no page is sliding in.
    void clickItem(QQuickItem *item);
    // Presses the button of an opening dialog that reads `buttonText`.
    void answerDialog(QObject *dialog, const char *buttonText);
    void typeInto(const char *objectName, const QString &text);
    QString textOf(const char *objectName) const;
    bool isEnabled(const char *objectName) const;

    // The transient bar: its text while shown, and whether it is the green one.
    std::optional<QString> message() const;
    bool messageIsSuccess() const;
    void hideMessage();

    // Lets the backup queue and the worker threads finish what they were given, and the window
    // take up their results: a check that something did not happen waits here for what would
    // have caused it (the click, the key, the answer being handled).
    void settle();

    QTemporaryDir m_dir;
    FakeFileDialogs m_dialogs;
    std::unique_ptr<Application> m_app;
};

// Every text the screen on top draws, fields' hints included; icon names left out.
QStringList drawnTexts(QQuickItem *item);

} // namespace kestrane::test
