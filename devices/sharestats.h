// Share statistics: work units (shares per minute) and hash rates over 1, 5 and 15 minutes, from a
// board's history of found shares.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "devices/sharesample.h"

// Shares older than this many seconds leave the history.
inline constexpr uint32_t SHARE_WINDOW_SECONDS = 900;

struct ShareStats
{
    double wu1 = 0, wu5 = 0, wu15 = 0;       // shares per minute
    double rate1 = 0, rate5 = 0, rate15 = 0; // hashes per second
};

// Drops the shares older than 15 minutes from the front of the history, then sums the rest by age
// at time now (wall-clock seconds); a share of difficulty d stands for d * hashesPerDifficulty hashes
// (hashesPerDifficulty of utils/difficulty.h for the board's algorithm). Ages are unsigned, so a share
// stamped after now counts as old. The lock is taken for each removal and for the walk, never across both.
ShareStats updateShareStats(std::mutex& lock, std::deque<ShareSample>& history, uint32_t now,
                            double hashesPerDifficulty);
