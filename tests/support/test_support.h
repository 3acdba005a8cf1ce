#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QStringList>
#include <QTemporaryDir>

#include <exception>
#include <functional>
#include <optional>

class QQuickItem;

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

// Searches the visual tree, which is not always the QObject tree (list delegates, loaded screens).
QQuickItem *findItem(QQuickItem *root, const QString &objectName);

void writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path);

} // namespace kestrane::test
