// Share statistics: the shares a board sent per minute and the hash rate its accepted shares prove,
// over 1, 5 and 15 minutes, from the board's share history.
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

// Drops the events older than 15 minutes from the front of the history, then sums the rest by age at
// time now (seconds of the clock the events were stamped with). The work units count the sent shares
// over each whole window; a rate is the hashes of the accepted shares within its window over the part
// of the window the board has mined (mined: seconds since it began mining), never under a minute. Ages
// are unsigned, so an event stamped after now counts as old. The lock is taken for each removal and
// for the walk, never across both.
ShareStats updateShareStats(std::mutex& lock, std::deque<ShareSample>& history, uint32_t now, uint32_t mined);
