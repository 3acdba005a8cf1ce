#pragma once

#include "base/game_platform.h"
#include "core/clock.h"

#include <QDateTime>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrane::test {

// A game platform that records start requests and answers process-list queries from a
// script. Its calls arrive on worker threads.
class FakeGamePlatform final : public GamePlatform {
public:
    // May throw to fail the start, or block to keep it pending.
    using StartHandler = std::function<void(const std::string &path)>;
    // Gives the text of the query with this number (counted from 1), or throws.
    using ListHandler = std::function<std::string(int query)>;

    void setStartHandler(StartHandler handler);
    void setListHandler(ListHandler handler);

    std::vector<std::string> startedPaths() const;
    int queryCount() const { return m_queries; }

    void startDetached(const std::string &path) override;
    std::string processList() override;

private:
    mutable std::mutex m_mutex;
    StartHandler m_startHandler;
    ListHandler m_listHandler;
    std::vector<std::string> m_started;
    std::atomic<int> m_queries { 0 };
};

// A file name for a stand-in game that no other process carries: not the real game, nor
// the stand-in of a test running in parallel (ctest -j) or left from an earlier run.
std::string uniqueGameFileName();

// The native platform, telling the test whether the last process list named the game.
class WatchedGamePlatform final : public GamePlatform {
public:
    // `gameFileName` as given to uniqueGameFileName; compared without regard to case.
    explicit WatchedGamePlatform(std::string gameFileName);
    void startDetached(const std::string &path) override { m_native->startDetached(path); }
    std::string processList() override;
    bool sawGame() const { return m_sawGame; }
    // Lists asked for so far, counted as each is begun.
    int queryCount() const { return m_queries; }

private:
    std::shared_ptr<GamePlatform> m_native = nativeGamePlatform();
    const QString m_gameFileName;
    std::atomic<bool> m_sawGame = false;
    std::atomic<int> m_queries { 0 };
};

// A wall clock that moves only when told to; safe to set from worker threads.
class ManualClock {
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2025, 6, 1), QTime(12, 0)));

    Clock clock() const;
    QDateTime now() const;
    void set(const QDateTime &time);

private:
    struct State {
        std::mutex mutex;
        QDateTime now;
    };
    std::shared_ptr<State> m_state;
};

} // namespace kestrane::test
