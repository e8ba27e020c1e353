// Keccak-p[800], reference form: each step mapping is a loop over the lane array.
#include "crypto/keccakp800.h"

#include <errno.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlib/byteorder.h"
#include "vlib/logging.h"

// Bounds are checked in every build, not only with assertions enabled: a bad offset would write past the
// state. The message names the source as this permutation's reference code is known by, and text is the
// condition as that code writes it.
#define KP800_REQUIRE(cond, text) ((cond) ? void(0) : requireFailed(text, __LINE__, __func__))
// Expects a variable named offset in the calling function; each byte function that takes an offset
// runs this check before touching state->bytes.
#define KP800_REQUIRE_OFFSET() KP800_REQUIRE(offset < 100, "offset < 100")
// Written as length <= 100 - offset so that a huge length cannot wrap the sum around.
#define KP800_REQUIRE_RANGE()                                                                                \
    KP800_REQUIRE_OFFSET();                                                                                  \
    KP800_REQUIRE(length <= 100 - offset, "offset+length <= 100")

namespace {

// Stops the program with the C library's assertion message, logged (the console never waits).
[[noreturn]] void requireFailed(const char* condition, int line, const char* function)
{
    // program_invocation_short_name is the GNU C library's short program name, declared through
    // errno.h, so the log line reads like one from a failed assert.
    logError("{}: crypto/KeccakP-800-reference:{}: {}: Assertion `{}' failed.", program_invocation_short_name,
             line, function, condition);
    abort();
}

// Keccak-f[800] has 12 + 2*5 = 22 rounds because the lane width is 2^5 bits; the round-constant
// table and PermuteRounds both rely on this count.
constexpr unsigned kRounds = 22;

// The low 32 bits of the first 22 round constants of Keccak-f[1600].
constexpr uint32_t kRoundConstants[kRounds] = {
    0x00000001, 0x00008082, 0x0000808A, 0x80008000, 0x0000808B, 0x80000001, 0x80008081, 0x00008009,
    0x0000008A, 0x00000088, 0x80008009, 0x8000000A, 0x8000808B, 0x0000008B, 0x00008089, 0x00008003,
    0x00008002, 0x00000080, 0x0000800A, 0x8000000A, 0x80008081, 0x00008080,
};

// The rho offsets modulo 32, indexed x + 5y.
constexpr unsigned kRhoOffsets[25] = {
    0, 1, 30, 28, 27, 4, 12, 6, 23, 20, 3, 10, 11, 25, 7, 9, 13, 15, 21, 8, 18, 2, 29, 24, 14,
};

// Reduces both coordinates mod 5, so callers can pass sums such as x + 1 or 2x + 3y directly; for
// example, at(7, 1) is 2 + 5 = 7.
inline unsigned at(unsigned x, unsigned y)
{
    return (x % 5) + 5 * (y % 5);
}

// Reads each lane little-endian, so the byte layout of the state is the same on any host.
void loadLanes(const KeccakP800State* state, uint32_t lanes[25])
{
    for (unsigned i = 0; i < 25; i++)
        lanes[i] = byteorder::load32le(state->bytes + 4 * i);
}

void storeLanes(KeccakP800State* state, const uint32_t lanes[25])
{
    for (unsigned i = 0; i < 25; i++)
        byteorder::store32le(state->bytes + 4 * i, lanes[i]);
}

// Works on an unpacked lane array, so a multi-round call loads and stores the bytes once rather
// than once per round.
void p800Round(uint32_t lanes[25], unsigned roundIndex)
{
    KeccakP800_Theta(lanes);
    KeccakP800_Rho(lanes);
    KeccakP800_Pi(lanes);
    KeccakP800_Chi(lanes);
    KeccakP800_Iota(lanes, roundIndex);
}

} // namespace

// column holds each column's parity; every lane of column x is then XORed with the parity of
// column x - 1, written (x + 4) % 5 to avoid unsigned underflow, and with column x + 1 rotated by
// one.
void KeccakP800_Theta(uint32_t lanes[25])
{
    uint32_t column[5];
    for (unsigned x = 0; x < 5; x++)
        column[x] = lanes[at(x, 0)] ^ lanes[at(x, 1)] ^ lanes[at(x, 2)] ^ lanes[at(x, 3)] ^ lanes[at(x, 4)];
    for (unsigned x = 0; x < 5; x++) {
        uint32_t d = column[(x + 4) % 5] ^ std::rotl(column[(x + 1) % 5], 1);
        for (unsigned y = 0; y < 5; y++)
            lanes[at(x, y)] ^= d;
    }
}

// The offsets are already reduced mod 32, so every rotation amount lies in 0..31, and offset 0
// leaves lane (0,0) unchanged.
void KeccakP800_Rho(uint32_t lanes[25])
{
    for (unsigned i = 0; i < 25; i++)
        lanes[i] = std::rotl(lanes[i], kRhoOffsets[i]);
}

// Moves lane (x, y) to (y, 2x + 3y); for example, lane (1, 0) goes to at(0, 2) = 10. The copy is
// needed because a destination may be a lane not yet read.
void KeccakP800_Pi(uint32_t lanes[25])
{
    uint32_t old[25];
    memcpy(old, lanes, sizeof old);
    for (unsigned x = 0; x < 5; x++)
        for (unsigned y = 0; y < 5; y++)
            lanes[at(y, 2 * x + 3 * y)] = old[at(x, y)];
}

// Each new lane reads two neighbours from the old row, so the row is copied before any lane of it
// is overwritten.
void KeccakP800_Chi(uint32_t lanes[25])
{
    for (unsigned y = 0; y < 5; y++) {
        uint32_t row[5];
        for (unsigned x = 0; x < 5; x++)
            row[x] = lanes[at(x, y)];
        for (unsigned x = 0; x < 5; x++)
            lanes[at(x, y)] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
}

// Only lane (0,0) changes; roundIndex must be below 22 to index the table.
void KeccakP800_Iota(uint32_t lanes[25], unsigned roundIndex)
{
    lanes[0] ^= kRoundConstants[roundIndex];
}

void KeccakP800_Initialize(KeccakP800State* state)
{
    memset(state->bytes, 0, sizeof state->bytes);
}

// Checks offset only; because the byte is XORed, adding the same byte twice cancels.
void KeccakP800_AddByte(KeccakP800State* state, uint8_t byte, unsigned offset)
{
    KP800_REQUIRE_OFFSET();
    state->bytes[offset] ^= byte;
}

// XORs rather than copies; length 0 with an offset below 100 does nothing.
void KeccakP800_AddBytes(KeccakP800State* state, const uint8_t* data, unsigned offset, unsigned length)
{
    KP800_REQUIRE_RANGE();
    for (unsigned i = 0; i < length; i++)
        state->bytes[offset + i] ^= data[i];
}

void KeccakP800_OverwriteBytes(KeccakP800State* state, const uint8_t* data, unsigned offset, unsigned length)
{
    KP800_REQUIRE_RANGE();
    memcpy(state->bytes + offset, data, length);
}

void KeccakP800_OverwriteWithZeroes(KeccakP800State* state, unsigned byteCount)
{
    KP800_REQUIRE(byteCount <= 100, "byteCount <= 100");
    memset(state->bytes, 0, byteCount);
}

void KeccakP800_ExtractBytes(const KeccakP800State* state, uint8_t* data, unsigned offset, unsigned length)
{
    KP800_REQUIRE_RANGE();
    memcpy(data, state->bytes + offset, length);
}

void KeccakP800_ExtractAndAddBytes(const KeccakP800State* state, const uint8_t* input, uint8_t* output,
                                   unsigned offset, unsigned length)
{
    KP800_REQUIRE_RANGE();
    for (unsigned i = 0; i < length; i++)
        output[i] = state->bytes[offset + i] ^ input[i];
}

// Loads and stores the bytes around a single round, so calling it with indices 22 - n through 21
// in order matches PermuteRounds(n).
void KeccakP800_Round(KeccakP800State* state, unsigned roundIndex)
{
    uint32_t lanes[25];
    loadLanes(state, lanes);
    p800Round(lanes, roundIndex);
    storeLanes(state, lanes);
}

// Starts at round 22 - n so that the last rounds are the ones run; for n = 12 that is rounds
// 10..21.
void KeccakP800_PermuteRounds(KeccakP800State* state, unsigned n)
{
    if (n < 1 || n > kRounds)
        return;
    uint32_t lanes[25];
    loadLanes(state, lanes);
    for (unsigned r = kRounds - n; r < kRounds; r++)
        p800Round(lanes, r);
    storeLanes(state, lanes);
}

void KeccakP800_Permute12(KeccakP800State* state)
{
    KeccakP800_PermuteRounds(state, 12);
}

void KeccakP800_Permute22(KeccakP800State* state)
{
    KeccakP800_PermuteRounds(state, 22);
}

void KeccakP800_DisplayRoundConstants(FILE* stream)
{
    for (unsigned i = 0; i < kRounds; i++)
        fprintf(stream, "RC[%02i][0][0] = %08X\n", int(i), unsigned(kRoundConstants[i]));
    fprintf(stream, "\n");
}

// Reads the table through at(x, y), so each printed [x][y] pair matches the x + 5y layout.
void KeccakP800_DisplayRhoOffsets(FILE* stream)
{
    for (unsigned y = 0; y < 5; y++)
        for (unsigned x = 0; x < 5; x++)
            fprintf(stream, "RhoOffset[%i][%i] = %2i\n", int(x), int(y), int(kRhoOffsets[at(x, y)]));
    fprintf(stream, "\n");
}
