/*
 * Checks difficulty read from a 32-byte hash, where only bytes 22 to 29 count, and conversions
 * between difficulty and a 64-bit target.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "utils/difficulty.h"

namespace {

TEST(Difficulty, FromHashReadsBytes22To29)
{
    uint8_t hash[32] = {};
    EXPECT_EQ(difficultyFromHash(hash), 0.0);
    EXPECT_EQ(difficultyFromHash(nullptr), 0.0);
    EXPECT_EQ(hashTargetWord(nullptr), 0u);
    hash[26] = 0xFF;
    hash[27] = 0xFF;
    EXPECT_EQ(difficultyFromHash(hash), 1.0);
    // Bytes outside 22..29 never matter.
    for (int i : {0, 10, 21, 30, 31})
        hash[i] = 0xAB;
    EXPECT_EQ(difficultyFromHash(hash), 1.0);
    hash[22] = 0x01;
    // Byte 22 lands in the word's lowest byte, so bytes 22..29 are read little-endian: 0xFF at 26
    // and 27 give 0xFFFF00000000.
    EXPECT_EQ(hashTargetWord(hash), 0x0000FFFF00000001u);
    uint8_t hard[32] = {};
    hard[22] = 1;
    // A target word of 1 gives difficultyOneTarget itself.
    EXPECT_EQ(difficultyFromHash(hard), difficultyOneTarget);
}

TEST(Difficulty, TargetsBothWays)
{
    EXPECT_EQ(difficultyFromTarget(0), 0.0);
    EXPECT_EQ(difficultyFromTarget(0xFFFF00000000u), 1.0);
    EXPECT_EQ(targetFromDifficulty(1, 1), 0xFFFF00000000u);
    // Doubling the difficulty halves the target: 0xFFFF00000000 / 2 = 0x7FFF80000000.
    EXPECT_EQ(targetFromDifficulty(2, 1), 0x7FFF80000000u);
    EXPECT_EQ(targetFromDifficulty(0, 1), 0u);
    // Results outside the 64-bit range are held to it instead of converting out of range.
    EXPECT_EQ(targetFromDifficulty(1e-12, 1), UINT64_MAX);
    EXPECT_EQ(targetFromDifficulty(-1, 1), 0u);
    EXPECT_EQ(targetFromDifficulty(std::nan(""), 1), 0u);
}

} // namespace
