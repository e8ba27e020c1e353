#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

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

// A thread that naps until it is asked to stop ends at once, however its owner ends it: a destroyed owner
// that only joined would wait out the nap at every program exit. A stop leaves no request behind for a
// later start or for anyone asking after it.
TEST(GuardedThread, AStopCutsANapShortAndIsSpentOnceTheThreadEnded)
{
    using Owner = std::unique_ptr<GuardedThread>;
    const std::pair<const char*, std::function<void(Owner&)>> ends[] = {
        {"stop", [](Owner& t) { t->stop(); }},
        {"stop after a restart", [](Owner& t) { t->stop(); }},
        {"destructor", [](Owner& t) { t.reset(); }},
    };
    Owner owner = std::make_unique<GuardedThread>();
    for (const auto& [how, end] : ends) {
        SCOPED_TRACE(how);
        GuardedThread* thread = owner.get();
        std::atomic<bool> napping{false};
        ASSERT_TRUE(thread->start("napper", [thread, &napping] {
            napping = true;
            thread->nap(30'000);
        }));
        EXPECT_FALSE(thread->stopRequested());
        ASSERT_TRUE(waitFor([&] { return napping.load(); }));
        auto ended = std::async(std::launch::async, [&] { end(owner); });
        ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the stop waited for the nap";
        if (owner) {
            EXPECT_FALSE(owner->exists());
            EXPECT_FALSE(owner->stopRequested());
        }
    }
    GuardedThread idle;
    idle.stop();
    EXPECT_FALSE(idle.stopRequested()) << "a stop with no thread leaves a request behind";
}

} // namespace
