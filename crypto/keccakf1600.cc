/*
 * Applies the Keccak-p[1600] permutation with a given round count to 25 lanes in place. The lanes
 * are loaded into locals and six of them are inverted into the complemented form the round macro
 * works on. Rounds then run in pairs that alternate between two sets of locals, so no lane is
 * copied between rounds. After the last pair the state is back in the a set, where it is inverted
 * out of the complemented form and stored. With r rounds the call runs the last r of the 24, so 24
 * gives Keccak-f[1600] and 12 gives the permutation TurboSHAKE128 uses.
 */
#include "crypto/keccakf1600.h"

#include <bit>

namespace {

// One iota constant per round index. A call with fewer than 24 rounds starts at index 24 - rounds
// and uses only the final constants: indices 12..23 for 12 rounds.
constexpr uint64_t roundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000, 0x000000000000808B,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008A, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000A, 0x000000008000808B, 0x800000000000008B, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// One round from the lanes A0..A24 into E0..E24: theta, rho and pi into b, chi, and iota with rc. Lanes
// 1, 2, 8, 12, 17 and 20 are held complemented, which lets chi use and/or forms with one NOT per row
// instead of five.
#define KECCAK_ROUND(A, E, rc)                                                                               \
    c0 = A##0 ^ A##5 ^ A##10 ^ A##15 ^ A##20;                                                                \
    c1 = A##1 ^ A##6 ^ A##11 ^ A##16 ^ A##21;                                                                \
    c2 = A##2 ^ A##7 ^ A##12 ^ A##17 ^ A##22;                                                                \
    c3 = A##3 ^ A##8 ^ A##13 ^ A##18 ^ A##23;                                                                \
    c4 = A##4 ^ A##9 ^ A##14 ^ A##19 ^ A##24;                                                                \
    d0 = c4 ^ std::rotl(c1, 1);                                                                              \
    d1 = c0 ^ std::rotl(c2, 1);                                                                              \
    d2 = c1 ^ std::rotl(c3, 1);                                                                              \
    d3 = c2 ^ std::rotl(c4, 1);                                                                              \
    d4 = c3 ^ std::rotl(c0, 1);                                                                              \
    b0 = A##0 ^ d0;                                                                                          \
    b1 = std::rotl(A##6 ^ d1, 44);                                                                           \
    b2 = std::rotl(A##12 ^ d2, 43);                                                                          \
    b3 = std::rotl(A##18 ^ d3, 21);                                                                          \
    b4 = std::rotl(A##24 ^ d4, 14);                                                                          \
    E##0 = b0 ^ (b1 | b2) ^ (rc);                                                                            \
    E##1 = b1 ^ (~b2 | b3);                                                                                  \
    E##2 = b2 ^ (b3 & b4);                                                                                   \
    E##3 = b3 ^ (b4 | b0);                                                                                   \
    E##4 = b4 ^ (b0 & b1);                                                                                   \
    b0 = std::rotl(A##3 ^ d3, 28);                                                                           \
    b1 = std::rotl(A##9 ^ d4, 20);                                                                           \
    b2 = std::rotl(A##10 ^ d0, 3);                                                                           \
    b3 = std::rotl(A##16 ^ d1, 45);                                                                          \
    b4 = std::rotl(A##22 ^ d2, 61);                                                                          \
    E##5 = b0 ^ (b1 | b2);                                                                                   \
    E##6 = b1 ^ (b2 & b3);                                                                                   \
    E##7 = b2 ^ (b3 | ~b4);                                                                                  \
    E##8 = b3 ^ (b4 | b0);                                                                                   \
    E##9 = b4 ^ (b0 & b1);                                                                                   \
    b0 = std::rotl(A##1 ^ d1, 1);                                                                            \
    b1 = std::rotl(A##7 ^ d2, 6);                                                                            \
    b2 = std::rotl(A##13 ^ d3, 25);                                                                          \
    b3 = std::rotl(A##19 ^ d4, 8);                                                                           \
    b4 = std::rotl(A##20 ^ d0, 18);                                                                          \
    E##10 = b0 ^ (b1 | b2);                                                                                  \
    E##11 = b1 ^ (b2 & b3);                                                                                  \
    E##12 = b2 ^ (~b3 & b4);                                                                                 \
    E##13 = ~b3 ^ (b4 | b0);                                                                                 \
    E##14 = b4 ^ (b0 & b1);                                                                                  \
    b0 = std::rotl(A##4 ^ d4, 27);                                                                           \
    b1 = std::rotl(A##5 ^ d0, 36);                                                                           \
    b2 = std::rotl(A##11 ^ d1, 10);                                                                          \
    b3 = std::rotl(A##17 ^ d2, 15);                                                                          \
    b4 = std::rotl(A##23 ^ d3, 56);                                                                          \
    E##15 = b0 ^ (b1 & b2);                                                                                  \
    E##16 = b1 ^ (b2 | b3);                                                                                  \
    E##17 = b2 ^ (~b3 | b4);                                                                                 \
    E##18 = ~b3 ^ (b4 & b0);                                                                                 \
    E##19 = b4 ^ (b0 | b1);                                                                                  \
    b0 = std::rotl(A##2 ^ d2, 62);                                                                           \
    b1 = std::rotl(A##8 ^ d3, 55);                                                                           \
    b2 = std::rotl(A##14 ^ d4, 39);                                                                          \
    b3 = std::rotl(A##15 ^ d0, 41);                                                                          \
    b4 = std::rotl(A##21 ^ d1, 2);                                                                           \
    E##20 = b0 ^ (~b1 & b2);                                                                                 \
    E##21 = ~b1 ^ (b2 | b3);                                                                                 \
    E##22 = b2 ^ (b3 & b4);                                                                                  \
    E##23 = b3 ^ (b4 | b0);                                                                                  \
    E##24 = b4 ^ (b0 & b1);

} // namespace

// Two rounds per step, the lanes in named locals that alternate between the sets a and e.
void keccakP1600(uint64_t state[25], int rounds)
{
    // Lane (x, y) is state[x + 5y]. Keeping each lane in its own named local lets the unrolled
    // macro reach lanes by token pasting (A##n) rather than by array index.
    uint64_t a0 = state[0], a1 = state[1], a2 = state[2], a3 = state[3], a4 = state[4], a5 = state[5],
             a6 = state[6], a7 = state[7], a8 = state[8], a9 = state[9], a10 = state[10], a11 = state[11],
             a12 = state[12], a13 = state[13], a14 = state[14], a15 = state[15], a16 = state[16],
             a17 = state[17], a18 = state[18], a19 = state[19], a20 = state[20], a21 = state[21],
             a22 = state[22], a23 = state[23], a24 = state[24];
    // The e set receives the second round of each pair. It needs no initial value, because every e
    // lane is written by the first round before anything reads it.
    uint64_t e0, e1, e2, e3, e4, e5, e6, e7, e8, e9, e10, e11, e12, e13, e14, e15, e16, e17, e18, e19, e20,
        e21, e22, e23, e24;
    // Scratch shared by every round: c holds the five column parities, d the theta value each
    // column adds, and b one row of five lanes after rho and pi, before chi.
    uint64_t b0, b1, b2, b3, b4, c0, c1, c2, c3, c4, d0, d1, d2, d3, d4;
    // Inverts the six lanes the macro keeps complemented. Since ~ is its own inverse, the same
    // lambda enters the form before the rounds and leaves it after them.
    auto complementLanes = [&] { // into the complemented form, and back out of it
        a1 = ~a1;
        a2 = ~a2;
        a8 = ~a8;
        a12 = ~a12;
        a17 = ~a17;
        a20 = ~a20;
    };
    // The macro reads and writes lanes 1, 2, 8, 12, 17 and 20 in complemented form, so this
    // inversion must come before the first round.
    complementLanes();
    // rounds is expected to be even and at most 24, because each step runs two rounds and reads
    // roundConstants[r + 1]. Example: rounds 12 runs r = 12, 14, ..., 22, six steps using
    // constants 12..23.
    for (int r = 24 - rounds; r < 24; r += 2) {
        // The first round of a step reads a and writes e; the second reads e and writes back into
        // a. After every step the state is therefore in a, and the loop never has to swap the
        // sets.
        KECCAK_ROUND(a, e, roundConstants[r]);
        KECCAK_ROUND(e, a, roundConstants[r + 1]);
    }
    // The second inversion restores the six lanes so callers see the standard state. It works on a
    // because an even round count always ends there.
    complementLanes();
    // Lanes are stored back in the same index order they were loaded. The caller's array is read
    // only at entry and written only here, so it holds its input until the whole permutation has
    // run.
    state[0] = a0;
    state[1] = a1;
    state[2] = a2;
    state[3] = a3;
    state[4] = a4;
    state[5] = a5;
    state[6] = a6;
    state[7] = a7;
    state[8] = a8;
    state[9] = a9;
    state[10] = a10;
    state[11] = a11;
    state[12] = a12;
    state[13] = a13;
    state[14] = a14;
    state[15] = a15;
    state[16] = a16;
    state[17] = a17;
    state[18] = a18;
    state[19] = a19;
    state[20] = a20;
    state[21] = a21;
    state[22] = a22;
    state[23] = a23;
    state[24] = a24;
}

#undef KECCAK_ROUND
