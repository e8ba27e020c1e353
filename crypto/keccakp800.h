// The Keccak-p[800] permutation (32-bit lanes, up to 22 rounds) in its plain reference form, with byte
// access to the state and printers of its round constants and rho offsets.
#pragma once

#include <cstdint>
#include <cstdio>

// 25 lanes of 32 bits; lane (x, y) at byte offset 4 * (x + 5y), little-endian.
struct KeccakP800State
{
    uint8_t bytes[100];
};

// The byte functions stop the program with an assertion message when offset or length leave the state.

// Sets all 100 bytes to zero.
void KeccakP800_Initialize(KeccakP800State* state);
// XORs byte into the state byte at offset (< 100).
void KeccakP800_AddByte(KeccakP800State* state, uint8_t byte, unsigned offset);
// XORs length bytes of data into the state from offset on.
void KeccakP800_AddBytes(KeccakP800State* state, const uint8_t* data, unsigned offset, unsigned length);
// Copies length bytes of data into the state at offset.
void KeccakP800_OverwriteBytes(KeccakP800State* state, const uint8_t* data, unsigned offset, unsigned length);
// Zeroes the first byteCount (<= 100) bytes.
void KeccakP800_OverwriteWithZeroes(KeccakP800State* state, unsigned byteCount);
// Copies length state bytes from offset into data.
void KeccakP800_ExtractBytes(const KeccakP800State* state, uint8_t* data, unsigned offset, unsigned length);
// output[i] = state byte offset + i XOR input[i], for i below length.
void KeccakP800_ExtractAndAddBytes(const KeccakP800State* state, const uint8_t* input, uint8_t* output,
                                   unsigned offset, unsigned length);

// Applies the last n rounds (22 - n to 21) for 1 <= n <= 22; any other n leaves the state unchanged.
void KeccakP800_PermuteRounds(KeccakP800State* state, unsigned n);
// Keccak-p[800, 12]: the last 12 rounds.
void KeccakP800_Permute12(KeccakP800State* state);
// Keccak-p[800, 22], which is Keccak-f[800].
void KeccakP800_Permute22(KeccakP800State* state);
// One round with the given index (0..21).
void KeccakP800_Round(KeccakP800State* state, unsigned roundIndex);

// Prints the 22 round constants ("RC[00][0][0] = 00000001"...), then an empty line.
void KeccakP800_DisplayRoundConstants(FILE* stream);
// Prints the 25 rho offsets, y outer and x inner ("RhoOffset[0][0] =  0"...), then an empty line.
void KeccakP800_DisplayRhoOffsets(FILE* stream);

// The five step mappings of a round on the lanes (index x + 5y), in the order a round applies them.
void KeccakP800_Theta(uint32_t lanes[25]);
void KeccakP800_Rho(uint32_t lanes[25]);
void KeccakP800_Pi(uint32_t lanes[25]);
void KeccakP800_Chi(uint32_t lanes[25]);
void KeccakP800_Iota(uint32_t lanes[25], unsigned roundIndex);
