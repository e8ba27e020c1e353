// Share statistics: work units (shares per minute) and hash rates over 1, 5 and 15 minutes, from a
// board's history of found shares.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "devices/sharesample.h"

// Hashes per unit of share difficulty (2^42 / 1000).
inline constexpr double HASHES_PER_DIFFICULTY = 4398046511.104;
// Shares older than this many seconds leave the history.
inline constexpr uint32_t SHARE_WINDOW_SECONDS = 900;

struct ShareStats
{
    double wu1 = 0, wu5 = 0, wu15 = 0;       // shares per minute
    double rate1 = 0, rate5 = 0, rate15 = 0; // hashes per second
};

// Drops the shares older than 15 minutes from the front of the history, then sums the rest by age
// at time now (wall-clock seconds). Ages are unsigned, so a share stamped after now counts as old.
// The lock is taken for each removal and for the walk, never across both.
ShareStats updateShareStats(std::mutex& lock, std::deque<ShareSample>& history, uint32_t now);
