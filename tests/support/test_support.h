#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

class QProcessEnvironment;
class QQuickItem;
class QQuickWindow;

namespace kestrane::test {

// Collects the debug log (qDebug lines) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    const QStringList &lines() const { return m_lines; }
    bool contains(const QString &line) const { return m_lines.contains(line); }

private:
    QStringList m_lines;
    QtMessageHandler m_previous;
};

// Runs a task to its end in a local event loop; an exception is rethrown here.
// (QCoro::waitFor hangs on a throwing task.)
void runTask(std::function<QCoro::Task<>()> makeTask, int timeoutMs = 30000);

// Pumps the event loop until `done` holds or the (real) timeout passes.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000);

// Lets the worker threads (Qt's global pool) finish what they were given and the GUI thread
// take up their results. A check that something did not happen waits here for what would
// have caused it. `held`: jobs the test itself keeps waiting, which are not waited for.
void settleWorkers(int held = 0);

// Waits for `periods` periods of a timer of `period`, and then settles the workers: a timer of
// that period still running would have ticked by then (timers fire in the order they fall
// due, however late), and what its tick handed to the workers has been taken up.
void waitForTicksOf(std::chrono::milliseconds period, int periods = 3);

// Searches the visual tree, which is not always the QObject tree (list delegates, loaded screens).
QQuickItem *findItem(QQuickItem *root, const QString &objectName);

void writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path);

// The settings a test's Kestrane starts with, as the setup page writes them.
struct Settings {
    QString game;
    QString saves;
    QString backups;
    QString interval = QStringLiteral("5"); // as typed: a test may write one that is not valid
    bool onLaunch = true;
};
// Writes the settings file in `folder`, where a Kestrane started on that folder reads it.
void writeSettings(const QString &folder, const Settings &settings);

// The environment for a Kestrane started as a program of its own: `user` names its
// single-instance key and `tmpFolder` holds its temporary files, so that it joins no other
// Kestrane on the machine.
QProcessEnvironment ownEnvironment(const QString &user, const QString &tmpFolder);

// With KESTRANE_SHOTS set to a folder, saves the window there (the README's screenshots are
// taken this way under Xvfb).
void saveShot(QQuickWindow *window, const char *name);

} // namespace kestrane::test
