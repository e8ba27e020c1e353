/*
 * Tests AThread's start and stop through Counter, whose loopOnce counts steps and can throw at a
 * chosen step. The log history shows which cases add lines.
 */
#include "vlib/thread/athread.h"

#include "vlib/logging.h"

#include "tests/support/proc.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

struct Counter : AThread {
    std::atomic<int> steps{0};
    int throwAt;
    // A failAt of -1 never matches, since steps counts from 1.
    Counter(const AString& name, int failAt = -1) : AThread(name, 5), throwAt(failAt) {}
    ~Counter() override { join(); }
    void loopOnce() override
    {
        // With failAt 3 the third step throws, and the test then finds steps still at 3, so no
        // step follows the throw.
        if (++steps == throwAt)
            throw std::runtime_error("step failed");
    }
};

size_t historySize()
{
    return copyLogHistory(0).entries.size();
}

TEST(AThread, StepsUntilStoppedAndRestarts)
{
    logHistoryLimit = 60;
    // Compared at the end: the starts and stops of a thread that never throws add no log lines.
    size_t lines = historySize();
    Counter t("counter");
    t.stop(); // never started: nothing happens
    EXPECT_FALSE(t.isRunning());
    t.start();
    t.stop(); // a stop right after start is not lost
    ASSERT_TRUE(waitFor([&] { return !t.isRunning(); }));
    t.start();
    ASSERT_TRUE(waitFor([&] { return t.steps >= 3; }));
    EXPECT_TRUE(t.isRunning());
    t.start(); // already running: ignored
    t.stop();
    ASSERT_TRUE(waitFor([&] { return !t.isRunning(); }));
    int steps = t.steps;
    t.start();
    ASSERT_TRUE(waitFor([&] { return t.steps > steps; }));
    EXPECT_EQ(historySize(), lines); // the diagnostic lines are off
}

TEST(AThread, AStepThatThrowsEndsTheThreadWithAWarning)
{
    logHistoryLimit = 60;
    Counter t("faulty", 3);
    t.start();
    ASSERT_TRUE(waitFor([&] { return t.steps >= 3 && !t.isRunning(); }));
    LogHistory h = copyLogHistory(1);
    ASSERT_EQ(h.entries.size(), 1u);
    EXPECT_EQ(h.entries[0].level, "warning");
    EXPECT_NE(h.entries[0].text.find("faulty terminated"), std::string::npos);
    EXPECT_EQ(t.steps, 3);
}

TEST(AThread, DefaultStepLoopsQuietly)
{
    logHistoryLimit = 60;
    size_t lines = historySize();
    {
        AThread t;
        t.start();
        // Waits until running so the stop meets a live thread.
        ASSERT_TRUE(waitFor([&] { return t.isRunning(); }));
        t.stop();
        ASSERT_TRUE(waitFor([&] { return !t.isRunning(); }));
    }
    EXPECT_EQ(historySize(), lines);
}

} // namespace
