#include "vlib/eventloop.h"

#include "tests/support/proc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Records its letter and the time of every run; optionally holds a pass until released.
struct Recorder : IEventLoopRunnable {
    static inline std::mutex mutex;
    static inline std::string order;
    char letter;
    std::vector<Clock::time_point> runs;
    std::atomic<bool> hold{false}, holding{false}, release{false}, wakeLoop{false};
    std::chrono::milliseconds delay{0};

    explicit Recorder(char l) : letter(l) {}
    void run() override
    {
        {
            std::lock_guard lock(mutex);
            order += letter;
            runs.push_back(Clock::now());
        }
        std::this_thread::sleep_for(delay);
        if (wakeLoop)
            EventLoop::wake();
        if (hold) {
            holding = true;
            waitFor([&] { return release.load(); }, std::chrono::seconds(10));
            holding = false;
        }
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return runs.size();
    }
};

// The loop is one per process and cannot be restarted, so one test walks its whole life.
TEST(EventLoop, RunsPassesUntilStoppedAndNeverAfter)
{
    Recorder a('a'), b('b');
    a.delay = std::chrono::milliseconds(30);
    EventLoop::add(nullptr);
    EventLoop::add(&a);
    EventLoop::add(&a);
    EventLoop::add(&b);
    EventLoop::start();
    EventLoop::start(); // a second start is ignored
    ASSERT_TRUE(waitFor([&] { return b.count() >= 4; }));
    EXPECT_EQ(threadsNamed("evloop"), 1);
    {
        std::lock_guard lock(Recorder::mutex);
        EXPECT_EQ(Recorder::order.substr(0, 9), "aabaabaab");
        // The period is the pass (two runs of a, 60 ms) plus the 100 ms pause, not a 100 ms grid.
        for (size_t i = 1; i < b.runs.size(); ++i)
            EXPECT_GE(b.runs[i] - b.runs[i - 1], std::chrono::milliseconds(160)) << i;
    }

    // A wake cuts the pause: with a wake in every pass, passes follow each other without the 100 ms
    // (a pause always lasts its full 100 ms otherwise, so one short period proves it).
    a.wakeLoop = true;
    size_t from = b.count();
    ASSERT_TRUE(waitFor([&] { return b.count() >= from + 6; }));
    a.wakeLoop = false;
    {
        std::lock_guard lock(Recorder::mutex);
        auto shortest = std::chrono::hours(1) + Clock::duration();
        for (size_t i = from + 2; i < b.runs.size(); ++i)
            shortest = std::min(shortest, Clock::duration(b.runs[i] - b.runs[i - 1]));
        EXPECT_LT(shortest, std::chrono::milliseconds(160));
    }

    // A stop during a pass returns only once the pass is over.
    b.hold = true;
    ASSERT_TRUE(waitFor([&] { return b.holding.load(); }));
    auto stopped = std::async(std::launch::async, [] { EventLoop::stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    b.release = true;
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(b.holding);
    EXPECT_EQ(threadsNamed("evloop"), 0);
    size_t runs = a.count();

    // Stopped for good: stop again is harmless, a new start ends before any pass.
    EventLoop::stop();
    EventLoop::start();
    EventLoop::stop();
    EXPECT_EQ(a.count(), runs);
    EXPECT_EQ(threadsNamed("evloop"), 0);
    EventLoop::post(nlohmann::json{{"event", 1}});
}

} // namespace
