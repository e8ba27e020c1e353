// ShareSample: one event of a board's shares, as its statistics count it.
#pragma once

#include <cstdint>

struct ShareSample
{
    uint32_t time = 0;     // seconds of the board's monotonic clock at the event
    uint64_t hashes = 0;   // the hashes the share's own target stands for (its algorithm and difficulty)
    bool accepted = false; // false: the board found the share and it was sent; true: the pool accepted it
};
