/*
 * Plays the game platform and the wall clock for tests. The scripted platform copies a handler
 * under its mutex and runs it after letting go, while the watching one forwards to the native
 * platform and notes what came back. Clocks handed out share one locked state with the ManualClock
 * that made them.
 */
#include "fake_game_platform.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QString>

namespace kestrane::test {

void FakeGamePlatform::setStartHandler(StartHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_startHandler = std::move(handler);
}

void FakeGamePlatform::setListHandler(ListHandler handler)
{
    std::lock_guard lock(m_mutex);
    m_listHandler = std::move(handler);
}

std::vector<std::string> FakeGamePlatform::startedPaths() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}

void FakeGamePlatform::startDetached(const std::string &path)
{
    StartHandler handler;
    {
        std::lock_guard lock(m_mutex);
        m_started.push_back(path);
        handler = m_startHandler;
    }
    // Runs unlocked, so a handler that blocks does not hold up other threads; the path is already
    // recorded, even if the handler throws.
    if (handler)
        handler(path);
}

std::string FakeGamePlatform::processList()
{
    const int query = ++m_queries;
    ListHandler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_listHandler;
    }
    return handler ? handler(query) : std::string();
}

ManualClock::ManualClock(QDateTime start)
    : m_state(std::make_shared<State>())
{
    m_state->now = std::move(start);
}

Clock ManualClock::clock() const
{
    // Holds its own reference to the state: it outlives the ManualClock and still sees each later
    // set().
    return [state = m_state] {
        std::lock_guard lock(state->mutex);
        return state->now;
    };
}

QDateTime ManualClock::now() const
{
    return clock()();
}

void ManualClock::set(const QDateTime &time)
{
    std::lock_guard lock(m_state->mutex);
    m_state->now = time;
}

std::string uniqueGameFileName()
{
    static std::atomic<int> count = 0;
    return QStringLiteral("stand-in-game-%1-%2-%3.exe")
        .arg(QCoreApplication::applicationPid())
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))
        .arg(++count)
        .toStdString();
}

WatchedGamePlatform::WatchedGamePlatform(std::string gameFileName)
    : m_gameFileName(QString::fromStdString(gameFileName).toLower())
{
}

std::string WatchedGamePlatform::processList()
{
    ++m_queries;
    std::string list = m_native->processList();
    // Skipped when the native call throws: the query is then counted, but the earlier answer
    // stands.
    m_sawGame = QString::fromStdString(list).toLower().contains(m_gameFileName);
    return list;
}

} // namespace kestrane::test
