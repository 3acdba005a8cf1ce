/*
 * Lets tests capture debug output, wait for asynchronous work, search a Quick scene and prepare
 * files and environments. The waiting helpers run the calling thread's event loop, so timers and
 * worker results are handled meanwhile. runTask() and the file helpers throw on failure, while
 * waitUntil() reports a timeout by returning false.
 */
#include "test_support.h"

#include "core/config_manager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <stdexcept>

namespace kestrane::test {
namespace {
// Qt's message handler is a plain function without an object, so the live capture is found here.
// There is room for one: captures must not overlap, as the end of either clears it.
LogCapture *g_capture = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Other message types are dropped while a capture lives, not passed to the previous handler.
    if (g_capture && type == QtDebugMsg)
        const_cast<QStringList &>(g_capture->lines()).append(message);
}
} // namespace

LogCapture::LogCapture()
{
    g_capture = this;
    m_previous = qInstallMessageHandler(captureHandler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    g_capture = nullptr;
}

void runTask(std::function<QCoro::Task<>()> makeTask, int timeoutMs)
{
    bool finished = false;
    std::exception_ptr error;
    QEventLoop loop;
    // Must stay a named local: a suspended coroutine reaches its captures through the lambda
    // object.
    auto wrapper = [&]() -> QCoro::Task<> {
        try {
            co_await makeTask();
        } catch (...) {
            error = std::current_exception();
        }
        finished = true;
        loop.quit();
    };
    auto task = wrapper();
    // A task that never suspends has finished by now. Its quit() came before exec() and would have
    // no effect, so the loop would run until the timeout.
    if (!finished) {
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!finished)
        throw std::runtime_error("task did not finish in time");
    if (error)
        std::rethrow_exception(error);
}

bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        // Checked after done(), so a condition met by the last round of events still counts, and a
        // timeout of 0 tests it once.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

void settleWorkers(int held)
{
    QThreadPool *pool = QThreadPool::globalInstance();
    // A resumed coroutine may hand out more work: go on until a round leaves the pool idle.
    do {
        // With jobs held back this would never return, so the loop below waits for the count
        // instead: with `held` 2, until two threads are active.
        if (held == 0)
            pool->waitForDone();
        while (pool->activeThreadCount() > held)
            QThread::yieldCurrentThread();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    } while (pool->activeThreadCount() > held);
}

void waitForTicksOf(std::chrono::milliseconds period, int periods)
{
    bool due = false;
    // Capturing `due` by reference is sound because the function cannot return before the timer
    // has fired.
    QTimer::singleShot(period * periods, [&due] { due = true; });
    while (!due)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    settleWorkers();
}

QQuickItem *findItem(QQuickItem *root, const QString &objectName)
{
    if (root->objectName() == objectName)
        return root;
    // Depth first, in child order: the first match wins if a name occurs twice.
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, objectName))
            return found;
    }
    return nullptr;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

void writeSettings(const QString &folder, const Settings &settings)
{
    // One arg() call fills in all five values, so a path that itself contains "%2" is kept;
    // chained calls would replace it.
    writeFile(QDir(folder).filePath(ConfigManager::fileName),
        QStringLiteral("[Paths]\nGameExecutablePath = %1\nSaveDirectory = %2\nBackupDirectory = %3\n"
                       "BackupIntervalMinutes = %4\nBackupOnLaunch = %5\n")
            .arg(settings.game, settings.saves, settings.backups, settings.interval,
                settings.onLaunch ? QStringLiteral("true") : QStringLiteral("false"))
            .toUtf8());
}

QProcessEnvironment ownEnvironment(const QString &user, const QString &tmpFolder)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Unix programs usually read USER and Windows ones USERNAME, so both are set.
    for (const char *name : { "USER", "USERNAME" })
        environment.insert(QString::fromLatin1(name), user);
    environment.insert(QStringLiteral("TMPDIR"), tmpFolder);
    return environment;
}

void saveShot(QQuickWindow *window, const char *name)
{
    const QString folder = qEnvironmentVariable("KESTRANE_SHOTS");
    if (!folder.isEmpty())
        window->grabWindow().save(folder + QLatin1Char('/') + QLatin1String(name));
}

} // namespace kestrane::test
