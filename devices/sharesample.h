// ShareSample: one share a board found, as its statistics count it.
#pragma once

#include <cstdint>

struct ShareSample
{
    uint32_t time = 0;       // wall-clock seconds when the share was found
    double difficulty = 0.0; // pool difficulty of the work it was found for ("k12": times 1000000)
};
