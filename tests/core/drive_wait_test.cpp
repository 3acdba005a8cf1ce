// A drive that does not answer (asleep, or a network share gone) holds up the work that needs
// it, never the window: the saved paths are looked for on a worker, whoever asks.

#include "core/backup_manager.h"
#include "core/config_manager.h"
#include "core/process_manager.h"
#include "support/fake_game_platform.h"
#include "support/test_support.h"

#include <QDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

using namespace kestrane;
using namespace kestrane::test;
using namespace std::chrono_literals;

namespace {

// A path check that, once held, waits until released, and tells on which thread it ran.
class HeldPathCheck {
public:
    // Call this on the GUI thread, because the calling thread is remembered as the one no check
    // may run on. The returned function holds its own reference to the state, so it stays valid
    // even if it outlives this object.
    ConfigManager::PathCheck check() const
    {
        return [state = m_state, gui = QThread::currentThread()](
                   const QString &game, const QString &save, const QString &backup) {
            // Guards the state shared between the worker and the test. The wait below gives the
            // lock up while it sleeps, which is what lets the test call held and release
            // meanwhile.
            std::unique_lock lock(state->mutex);
            if (QThread::currentThread() == gui)
                state->ranOnGuiThread = true;
            if (state->holding) {
                // Counts checks that arrived while held and never goes down, so the test can see
                // that one has got stuck.
                ++state->held;
                // Bounded, so that a check on the GUI thread fails the test instead of hanging it.
                state->released.wait_for(lock, 20s, [&] { return !state->holding; });
            }
            return ConfigManager::pathsExist(game, save, backup);
        };
    }
    // Affects checks that begin after this call; until then they pass straight through, which lets
    // the test set up a valid configuration first.
    void hold()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->holding = true;
    }
    void release()
    {
        {
            // The flag changes under the mutex so that a check about to sleep cannot miss it. The
            // lock is dropped before the notification, so a woken check can take it at once.
            std::lock_guard lock(m_state->mutex);
            m_state->holding = false;
        }
        m_state->released.notify_all();
    }
    int held() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->held;
    }
    bool ranOnGuiThread() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->ranOnGuiThread;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        bool holding = false;
        int held = 0;
        bool ranOnGuiThread = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace

TEST(DriveWait, TheWindowKeepsTurningWhileAPathCheckHangs)
{
    struct Case {
        const char *what;
        // Starts the work; gives the condition that says it went on once the drive answered.
        std::function<std::function<bool()>(GameProcessManager &, BackupManager &, FakeGamePlatform &)> start;
    };
    // Each start returns at once with the work still pending. Its condition looks at something
    // that happens only after the path check: a process query, a start command or a finished
    // backup.
    const Case cases[] = {
        { "the idle watch for a game started elsewhere",
            [](GameProcessManager &process, BackupManager &, FakeGamePlatform &platform) {
                process.watchForGame();
                return std::function<bool()>([&platform] { return platform.queryCount() > 0; });
            } },
        { "a press on Launch",
            [](GameProcessManager &process, BackupManager &, FakeGamePlatform &platform) {
                process.launch();
                return std::function<bool()>([&platform] { return !platform.startedPaths().empty(); });
            } },
        { "a manual backup",
            [](GameProcessManager &, BackupManager &backups, FakeGamePlatform &) {
                auto done = std::make_shared<bool>(false);
                // The lambda captures nothing and takes its values as parameters, because the
                // coroutine keeps copies of parameters, while captures would vanish with this
                // temporary lambda at the first suspension.
                [](BackupManager *backups, std::shared_ptr<bool> done) -> QCoro::Task<> {
                    co_await backups->takeManualBackup();
                    *done = true;
                }(&backups, done);
                return std::function<bool()>([done] { return *done; });
            } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString game = dir.filePath("mygame-drive-wait.exe");
        writeFile(game, "MZ");
        writeFile(dir.filePath("saves/slot.dat"), "progress");
        QDir().mkpath(dir.filePath("backups"));
        QDir().mkpath(dir.filePath("app"));
        HeldPathCheck drive;
        ConfigManager config(dir.filePath("app"), drive.check());
        runTask([&] { return config.init(); });
        runTask([&] { return config.savePaths(game, dir.filePath("saves"), dir.filePath("backups"), 5, false); });
        ASSERT_TRUE(config.isConfigured());
        // The managers hold plain pointers to the objects declared before them, so this order also
        // makes them go first at the end of the round.
        BackupManager backups(&config);
        auto platform = std::make_shared<FakeGamePlatform>();
        platform->setListHandler([](int) { return std::string("System Idle Process\n"); });
        ManualClock clock;
        GameProcessManager process(&config, &backups, platform, clock.clock(), 10ms);

        // Held only after the configuration was found complete, so there is an earlier answer that
        // can stand while the new check hangs.
        drive.hold();
        const std::function<bool()> wentOn = c.start(process, backups, *platform);
        // Without this wait, the timer could count its turns before the check is stuck and prove
        // nothing.
        ASSERT_TRUE(waitUntil([&] { return drive.held() > 0; }));
        int turns = 0;
        QTimer pulse;
        QObject::connect(&pulse, &QTimer::timeout, [&] { ++turns; });
        // Fires only while the event loop runs, so five turns during the held check show that the
        // loop is not blocked.
        pulse.start(1);
        EXPECT_TRUE(waitUntil([&] { return turns >= 5; })) << "the event loop stood still";
        // The last answer stands meanwhile, and the work waits for the new one.
        EXPECT_TRUE(config.isConfigured());
        // Checked before the release, as a condition already true here would mean that the work
        // did not wait for the drive.
        EXPECT_FALSE(wentOn());
        drive.release();
        EXPECT_TRUE(waitUntil(wentOn));
        EXPECT_FALSE(drive.ranOnGuiThread());
        // Ends the pending work before the managers and the temporary folder of this round are
        // destroyed.
        backups.stopAllWork();
        backups.stopWatching();
    }
}
