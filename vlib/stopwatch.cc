/*
 * Reads the monotonic clock in nanoseconds for Stopwatch's start, stop and elapsed values, and
 * sleeps to an absolute deadline on that clock.
 */
#include "vlib/stopwatch.h"

#include <cerrno>
#include <ctime>

int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Stopwatch::start()
{
    _start = monotonicNs();
    _stop = 0;
    _stopped = false;
}

void Stopwatch::stop()
{
    _stop = monotonicNs();
    _stopped = true;
}

long Stopwatch::elapsedNs() const
{
    return long((_stopped ? _stop : monotonicNs()) - _start);
}

void msleep(int ms)
{
    if (ms < 1)
        return;
    // An absolute deadline: a signal that interrupts the sleep cannot shorten or drift it.
    int64_t deadline = monotonicNs() + int64_t(ms) * 1000000;
    // Splits the deadline into seconds and nanoseconds; for example, 2500000000 ns gives {2,
    // 500000000}.
    timespec until{time_t(deadline / 1000000000), long(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
