#include "utils/difficulty.h"

#include <cmath>

double difficultyFromTarget(uint64_t target)
{
    return target ? difficultyOneTarget / double(target) : 0.0;
}

uint64_t hashTargetWord(const uint8_t* hash)
{
    if (!hash)
        return 0;
    uint64_t word = 0;
    for (int i = 29; i >= 22; --i)
        word = word << 8 | hash[i];
    return word;
}

double difficultyFromHash(const uint8_t* hash)
{
    return difficultyFromTarget(hashTargetWord(hash));
}

uint64_t targetFromDifficulty(double difficulty, double factor)
{
    if (difficulty == 0)
        return 0;
    double target = factor / difficulty * difficultyOneTarget;
    // A double past the 64-bit range (or NaN) has no integer value; converting it would be undefined.
    if (!(target > 0))
        return 0;
    if (target >= 18446744073709551616.0)
        return UINT64_MAX;
    return uint64_t(target);
}

double targetFactor(std::string_view algorithm)
{
    if (algorithm == "keccak" || algorithm == "sha3")
        return 1.0 / 128;
    if (algorithm == "groestl" || algorithm == "keccakc")
        return 1.0 / 256;
    return 1;
}

double hashesPerDifficulty(std::string_view algorithm)
{
    if (algorithm == "k12")
        return 1;
    // The difficulty-1 target is difficultyOneTarget * 2^176 (its word sits at bytes 22..29).
    return std::ldexp(1.0, 80) / difficultyOneTarget * targetFactor(algorithm);
}
