#include "crypto/keccakf1600.h"

#include <bit>
#include <cstring>

namespace {

constexpr uint64_t roundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// One round: theta, then rho and pi into b, then chi back into a; iota is the caller's.
[[gnu::always_inline]] inline void keccakRound(uint64_t* a, uint64_t* b)
{
    uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    uint64_t d0 = c4 ^ std::rotl(c1, 1);
    uint64_t d1 = c0 ^ std::rotl(c2, 1);
    uint64_t d2 = c1 ^ std::rotl(c3, 1);
    uint64_t d3 = c2 ^ std::rotl(c4, 1);
    uint64_t d4 = c3 ^ std::rotl(c0, 1);
    b[0] = a[0] ^ d0;
    b[1] = std::rotl(a[6] ^ d1, 44);
    b[2] = std::rotl(a[12] ^ d2, 43);
    b[3] = std::rotl(a[18] ^ d3, 21);
    b[4] = std::rotl(a[24] ^ d4, 14);
    b[5] = std::rotl(a[3] ^ d3, 28);
    b[6] = std::rotl(a[9] ^ d4, 20);
    b[7] = std::rotl(a[10] ^ d0, 3);
    b[8] = std::rotl(a[16] ^ d1, 45);
    b[9] = std::rotl(a[22] ^ d2, 61);
    b[10] = std::rotl(a[1] ^ d1, 1);
    b[11] = std::rotl(a[7] ^ d2, 6);
    b[12] = std::rotl(a[13] ^ d3, 25);
    b[13] = std::rotl(a[19] ^ d4, 8);
    b[14] = std::rotl(a[20] ^ d0, 18);
    b[15] = std::rotl(a[4] ^ d4, 27);
    b[16] = std::rotl(a[5] ^ d0, 36);
    b[17] = std::rotl(a[11] ^ d1, 10);
    b[18] = std::rotl(a[17] ^ d2, 15);
    b[19] = std::rotl(a[23] ^ d3, 56);
    b[20] = std::rotl(a[2] ^ d2, 62);
    b[21] = std::rotl(a[8] ^ d3, 55);
    b[22] = std::rotl(a[14] ^ d4, 39);
    b[23] = std::rotl(a[15] ^ d0, 41);
    b[24] = std::rotl(a[21] ^ d1, 2);
    a[0] = b[0] ^ (~b[1] & b[2]);
    a[1] = b[1] ^ (~b[2] & b[3]);
    a[2] = b[2] ^ (~b[3] & b[4]);
    a[3] = b[3] ^ (~b[4] & b[0]);
    a[4] = b[4] ^ (~b[0] & b[1]);
    a[5] = b[5] ^ (~b[6] & b[7]);
    a[6] = b[6] ^ (~b[7] & b[8]);
    a[7] = b[7] ^ (~b[8] & b[9]);
    a[8] = b[8] ^ (~b[9] & b[5]);
    a[9] = b[9] ^ (~b[5] & b[6]);
    a[10] = b[10] ^ (~b[11] & b[12]);
    a[11] = b[11] ^ (~b[12] & b[13]);
    a[12] = b[12] ^ (~b[13] & b[14]);
    a[13] = b[13] ^ (~b[14] & b[10]);
    a[14] = b[14] ^ (~b[10] & b[11]);
    a[15] = b[15] ^ (~b[16] & b[17]);
    a[16] = b[16] ^ (~b[17] & b[18]);
    a[17] = b[17] ^ (~b[18] & b[19]);
    a[18] = b[18] ^ (~b[19] & b[15]);
    a[19] = b[19] ^ (~b[15] & b[16]);
    a[20] = b[20] ^ (~b[21] & b[22]);
    a[21] = b[21] ^ (~b[22] & b[23]);
    a[22] = b[22] ^ (~b[23] & b[24]);
    a[23] = b[23] ^ (~b[24] & b[20]);
    a[24] = b[24] ^ (~b[20] & b[21]);
}

} // namespace

void keccakP1600(uint64_t state[25], int rounds)
{
    uint64_t a[25], b[25];
    std::memcpy(a, state, sizeof a);
    for (int r = 24 - rounds; r < 24; ++r) {
        keccakRound(a, b);
        a[0] ^= roundConstants[r];
    }
    std::memcpy(state, a, sizeof a);
}
