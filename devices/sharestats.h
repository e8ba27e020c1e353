// Share statistics: the shares a board sent per minute and the hash rate its accepted shares prove,
// over 1, 5 and 15 minutes, from the board's share history and the time it held work.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "devices/sharesample.h"

// Events older than this many seconds leave the history.
inline constexpr uint32_t SHARE_WINDOW_SECONDS = 900;
// The least span a rate is divided by: a board that has mined for seconds has proven no rate yet.
inline constexpr uint32_t LEAST_RATE_SPAN_SECONDS = 60;

struct ShareStats
{
    double wu1 = 0, wu5 = 0, wu15 = 0;       // shares found and sent, per minute
    double rate1 = 0, rate5 = 0, rate15 = 0; // hashes of the accepted shares per second mined
};

// The time a board held work from a pool: the spans from when it began to hold work to when it stopped
// (gone from the bus, reset, programmed, its pool without work, no pool at all), over the share window.
struct MinedTime
{
    struct Span
    {
        int64_t from = 0, to = 0; // milliseconds of the board's clock
    };
    std::deque<Span> spans; // oldest first; while holding, the last one runs on to now
    bool holding = false;
    uint64_t closedMs = 0; // the length of every span that ended, those gone from the list included
};

// The seconds a board mined within the last 1, 5 and 15 minutes.
struct MinedSeconds
{
    double in1 = 0, in5 = 0, in15 = 0;
};

// Notes at nowMs whether the board holds work: a span begins where it starts to and ends where it
// stops; spans that ended before the share window leave the list. A clock behind the last note counts
// as the same moment.
void noteWork(MinedTime& t, int64_t nowMs, bool holding);
// The seconds of each window up to nowMs in which the board held work.
MinedSeconds minedSeconds(const MinedTime& t, int64_t nowMs);
// Every millisecond the board held work, up to nowMs.
uint64_t minedTotalMs(const MinedTime& t, int64_t nowMs);
// The millisecond of the clock since which the board holds work without a break; -1 while it holds none.
int64_t miningSinceMs(const MinedTime& t);

// The rate that hashes prove over seconds mined; 0 when none was mined.
double provenRate(double hashes, double seconds);

// Drops the events older than 15 minutes from the front of the history, then sums the rest by age at
// time now (seconds of the clock the events were stamped with). The work units count the sent shares
// over each whole window; a rate is the hashes of the accepted shares within its window over the seconds
// of the window the board mined (mined), never under a minute. Ages are unsigned, so an event stamped
// after now counts as old. The lock is taken for each removal and for the walk, never across both.
ShareStats updateShareStats(std::mutex& lock, std::deque<ShareSample>& history, uint32_t now,
                            const MinedSeconds& mined);
