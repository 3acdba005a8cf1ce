#include "base/background_io.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using kestrane::os::BackgroundIo;

// The lower priority is the reading thread's alone (a thread started before it keeps its
// own), and it is given back.
TEST(BackgroundIo, LowersOnlyTheCallingThreadAndGivesItBack)
{
    ASSERT_FALSE(BackgroundIo::threadIsIdle());
    std::promise<void> lowered;
    std::future<bool> otherIdle = std::async(std::launch::async, [done = lowered.get_future()]() mutable {
        done.wait();
        return BackgroundIo::threadIsIdle();
    });
    {
        const BackgroundIo background;
#ifdef _WIN32
        // Wine 8 refuses background mode (error 87); the reading then runs on, unlowered.
        if (!background.isActive()) {
            lowered.set_value();
            EXPECT_FALSE(BackgroundIo::threadIsIdle());
            GTEST_SKIP() << "this Windows refuses THREAD_MODE_BACKGROUND_BEGIN";
        }
#endif
        EXPECT_TRUE(background.isActive());
        EXPECT_TRUE(BackgroundIo::threadIsIdle());
        lowered.set_value();
        EXPECT_FALSE(otherIdle.get());
    }
    EXPECT_FALSE(BackgroundIo::threadIsIdle());
}
