// VT01 result rules: how the status block's progress word reads as busy or idle for each algorithm,
// which algorithms report results while running, the stalled-job time-out and the rate clamps.
#pragma once

#include <cstdint>

// Algorithm ids the rules single out.
enum VT01AlgoId : uint8_t
{
    ALGO_KECCAK = 1,
    ALGO_SKEIN2 = 6,
    ALGO_GROESTL = 8,
    ALGO_ODO = 12,
    ALGO_TRIBUS = 13,
    ALGO_BLAKE2B_GLT = 15,
    ALGO_BLAKE2B_TNET = 16,
    ALGO_K12 = 17,
    ALGO_SHA3D = 19,
};

// Newest firmware word of the older "keccak" images; above it "keccak" reports while running.
inline constexpr uint16_t VT01_KECCAK_OLD_FIRMWARE = 0x0103;

// True when a progress word shows the board working for this algorithm. 0 is idle for all; the
// masked algorithms are idle when bits 12..27 are all set, the others busy from 0x10000000 on.
bool vt01ProgressBusy(uint8_t algoId, uint32_t progress);

// True when the algorithm publishes each nonce while it keeps running (the result set); false for
// the older boards that report one nonce when they finish.
bool vt01ReportsWhileRunning(uint8_t algoId, uint16_t versionWord);

// Milliseconds a job may run before it counts as stalled: the time 2^31 - 1 hashes take at the
// nominal rate (the board's, else the algorithm table's); "sha3d" has a fixed 14316 ms. -1 when no
// rate is known: such a job never times out.
int64_t vt01JobTimeoutMs(uint8_t algoId, double nominalRate);

// The instant rate pulled just inside 95..105 % of the nominal rate by repeated 1 % steps; a rate of
// 0 or less gives 0, a nominal rate of 0 leaves the rate as it is.
double vt01NarrowClamp(double rate, double nominal);
// The same inside 80..120 % by 10 % steps; a rate or nominal rate of 0 or less leaves it as it is.
double vt01WideClamp(double rate, double nominal);

// The header's nonce word for a nonce the board reports (and back): byte-reversed unless the
// algorithm's board reports it in the header's own order.
uint32_t vt01HeaderNonce(uint8_t algoId, uint32_t reported);

// Hashes done that the older boards' finishing nonce stands for (ids 1, 6, 8 and 12 count their own way).
uint32_t vt01OlderHashCount(uint8_t algoId, uint32_t nonce, uint8_t versionMajor);
