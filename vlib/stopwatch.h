// Stopwatch: elapsed time on the monotonic clock; msleep: a sleep that signals do not shorten.
#pragma once

#include <cstdint>

// Measures on the monotonic clock, so a wall-clock jump (time sync on a host without a battery clock)
// never stretches or shrinks a time-out. Belongs to one thread at a time.
class Stopwatch
{
public:
    // A new stopwatch is running from now.
    Stopwatch() { start(); }

    // Starts counting from now; a stopped stopwatch runs again.
    void start();
    void restart() { start(); }
    // Freezes the elapsed values at now.
    void stop();

    // Time from the start to the stop, or to now while running; truncated toward zero.
    long elapsedNs() const;
    long elapsedUs() const { return elapsedNs() / 1000; }
    long elapsedMs() const { return elapsedNs() / 1000000; }
    long elapsedSec() const { return elapsedNs() / 1000000000; }

private:
    int64_t _start = 0; // ns on the monotonic clock
    int64_t _stop = 0;  // ns on the monotonic clock; meaningful only while _stopped
    bool _stopped = false;
};

// Nanoseconds on the monotonic clock, the base of every interval the program measures.
int64_t monotonicNs();
inline int64_t monotonicMs()
{
    return monotonicNs() / 1000000;
}
// Whole seconds on the monotonic clock: the unit of the program's timers, ages and uptimes.
inline int64_t monotonicSec()
{
    return monotonicNs() / 1000000000;
}

// Time from stamp to now. A now behind the stamp (an injected clock stepped back) becomes the stamp: the
// timer starts over from it rather than waiting for the clock to catch up.
inline int64_t elapsedSince(int64_t& stamp, int64_t now)
{
    if (now < stamp)
        stamp = now;
    return now - stamp;
}

// Sleeps for ms milliseconds, resuming after signal interruptions; a value below 1 returns at once.
void msleep(int ms);
