#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "tests/support/proc.h"
#include "vlib/thread/guardedthread.h"

namespace {

using namespace std::chrono_literals;

// The thread keeps asking about itself while its owner joins it: a join that held the object's lock would
// wait for the thread, and the thread for the lock, for ever.
TEST(GuardedThread, AJoinNeverHoldsWhatTheThreadItselfAsksFor)
{
    GuardedThread thread;
    std::atomic<bool> joining{false};
    std::atomic<bool> sawItself{true};
    ASSERT_TRUE(thread.start("asks-itself", [&] {
        while (!joining)
            std::this_thread::yield();
        // Long enough for the join to be under way on any machine; bounded so a sound join returns.
        auto until = std::chrono::steady_clock::now() + 200ms;
        while (std::chrono::steady_clock::now() < until)
            sawItself = sawItself && thread.isCurrent() && thread.exists();
    }));
    EXPECT_FALSE(thread.isCurrent());
    joining = true;
    auto joined = std::async(std::launch::async, [&] { thread.join(); });
    bool ended = joined.wait_for(10s) == std::future_status::ready;
    ASSERT_TRUE(ended) << "the join and the thread wait for each other";
    EXPECT_TRUE(sawItself);
    EXPECT_FALSE(thread.exists());
    EXPECT_FALSE(thread.running());
}

} // namespace
