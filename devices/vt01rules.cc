/*
 * Pure functions that map an algorithm id, the firmware version word and the status-block words to
 * busy state, counts, time-outs and clamped rates. The fixed bit sets decide the per-id cases.
 */
#include "devices/vt01rules.h"

#include <cmath>

#include "utils/algotable.h"
#include "vlib/byteorder.h"

namespace {

// Ids whose progress word is idle when bits 12..27 are all set: 1, 4, 13, 15, 16, 18, 19.
constexpr uint32_t BUSY_MASK_IDS = 0xDA012;
// Ids that publish results while running: 4, 13, 15, 16, 17, 18, 19 (and newer "keccak").
constexpr uint32_t RESULT_SET_IDS = 0xFA010;
constexpr uint32_t IDLE_PATTERN = 0x0FFFF000;
constexpr uint32_t RUNNING_FLOOR = 0x10000000;

bool inSet(uint32_t set, uint8_t id)
{
    // The id < 32 test keeps the shift below the width of uint32_t, so any larger id is simply
    // outside the set.
    return id < 32 && (set >> id) & 1;
}

} // namespace

bool vt01ProgressBusy(uint8_t algoId, uint32_t progress)
{
    if (progress == 0)
        return false;
    // For example, 0x0FFFF123 has every pattern bit set and reads as idle, while 0x0FFEF000 reads
    // as busy.
    if (inSet(BUSY_MASK_IDS, algoId))
        return (progress & IDLE_PATTERN) != IDLE_PATTERN;
    return progress >= RUNNING_FLOOR;
}

bool vt01ReportsWhileRunning(uint8_t algoId, uint16_t versionWord)
{
    if (algoId == ALGO_KECCAK)
        return versionWord > VT01_KECCAK_OLD_FIRMWARE;
    return inSet(RESULT_SET_IDS, algoId);
}

int64_t vt01JobTimeoutMs(uint8_t algoId, double nominalRate)
{
    if (algoId == ALGO_SHA3D)
        return 14316;
    // A board rate below 1 truncates to 0 and falls back to the table. A negative rate stays as it
    // is and ends in -1.
    double nominal = std::trunc(nominalRate);
    if (nominal == 0)
        nominal = double(algoRate(algoId));
    if (nominal <= 0)
        return -1;
    // This is (2^31 - 1) hashes times 1000 ms, divided by hashes per second. A nominal rate of 1e9
    // gives 2147 ms.
    return int64_t(2147483647500.0 / nominal);
}

double vt01NarrowClamp(double rate, double nominal)
{
    if (rate <= 0)
        return 0;
    if (nominal <= 0)
        return rate;
    // For example, 0.9 × nominal takes six 1 % steps to reach about 0.955 × nominal.
    while (rate <= 0.95 * nominal)
        rate *= 1.01;
    while (rate >= 1.05 * nominal)
        rate *= 0.99;
    return rate;
}

double vt01WideClamp(double rate, double nominal)
{
    // Unlike the narrow clamp, this returns a negative rate unchanged.
    if (rate <= 0 || nominal <= 0)
        return rate;
    while (rate <= 0.8 * nominal)
        rate *= 1.1;
    while (rate >= 1.2 * nominal)
        rate *= 0.9;
    return rate;
}

uint32_t vt01OlderHashCount(uint8_t algoId, uint32_t nonce, uint8_t versionMajor)
{
    switch (algoId) {
    case ALGO_ODO:
        return nonce & 0x7FFFFFFF;
    case ALGO_SKEIN2:
        return 2 * (swap32(nonce) & 0x7FFFFFFF);
    case ALGO_KECCAK:
        return versionMajor <= 1 ? 2 * (nonce & 0x7FFFFFFF) : nonce;
    case ALGO_GROESTL:
        return swap32(nonce);
    default:
        return nonce;
    }
}

uint32_t vt01HeaderNonce(uint8_t algoId, uint32_t reported)
{
    // swap32 is its own inverse, so applying this twice gives back the reported word.
    return algoFactsById(algoId).nonceReversed ? swap32(reported) : reported;
}
