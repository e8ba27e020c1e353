#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "vlib/stopwatch.h"

namespace {

TEST(Stopwatch, RunsFromZeroStopsAndRestarts)
{
    Stopwatch sw;
    EXPECT_GE(sw.elapsedNs(), 0);
    msleep(20);
    EXPECT_GE(sw.elapsedMs(), 20);

    sw.stop();
    long frozen = sw.elapsedNs();
    msleep(5);
    EXPECT_EQ(sw.elapsedNs(), frozen);
    // The units are one reading truncated, compared on the frozen reading: a running one moves between
    // two reads.
    EXPECT_EQ(sw.elapsedUs(), frozen / 1000);
    EXPECT_EQ(sw.elapsedMs(), frozen / 1000000);
    EXPECT_EQ(sw.elapsedSec(), frozen / 1000000000);

    // Counting from its old start it would be ahead of a stopwatch started after that; restarted,
    // it cannot be.
    Stopwatch before;
    sw.restart();
    long since = sw.elapsedNs();
    EXPECT_LE(since, before.elapsedNs());
    msleep(2);
    EXPECT_GT(sw.elapsedNs(), since); // and it runs again
}

std::atomic<int> signalsSeen{0};

void onStopwatchSignal(int)
{
    signalsSeen.fetch_add(1);
}

TEST(Stopwatch, MsleepReturnsAtOnceForNothingAndOutlastsSignals)
{
    Stopwatch sw;
    msleep(0);
    msleep(-5);
    EXPECT_LT(sw.elapsedMs(), 1000); // far below what a wrapped negative value would sleep

    struct sigaction sa
    {
    }, old{};
    sa.sa_handler = onStopwatchSignal; // no SA_RESTART: the signal interrupts the sleep
    sigaction(SIGUSR1, &sa, &old);
    pthread_t sleeper = pthread_self();
    signalsSeen = 0;
    std::atomic<bool> awake{false};
    // Signals do not queue, so each one is sent after the previous was handled, until the sleep ends.
    std::thread interrupter([&] {
        int sent = 0;
        do {
            pthread_kill(sleeper, SIGUSR1);
            ++sent;
            for (int i = 0; i < 100 && signalsSeen.load() < sent; ++i)
                msleep(1);
            msleep(5);
        } while (sent < 200 && !awake);
    });
    sw.restart();
    msleep(120);
    long slept = sw.elapsedMs();
    awake = true;
    interrupter.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(signalsSeen.load(), 1);
    EXPECT_GE(slept, 120);
}

} // namespace
