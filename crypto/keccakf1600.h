// The Keccak-p[1600] permutation: the 24 rounds of Keccak-f[1600] or the last rounds of them.
#pragma once

#include <cstdint>

// Applies the last `rounds` (an even number from 2 to 24) rounds of Keccak-f[1600] to the 25 lanes; lane (x,
// y) is state[x + 5y].
void keccakP1600(uint64_t state[25], int rounds);

// Keccak-f[1600]: all 24 rounds.
inline void keccakF1600(uint64_t state[25])
{
    keccakP1600(state, 24);
}
