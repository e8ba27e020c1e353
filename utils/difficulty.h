// Share difficulty: the difficulty-1 scale (0xFFFF * 2^32) between hash target words and difficulties.
#pragma once

#include <cstdint>

constexpr double difficultyOneTarget = 281470681743360.0; // 0xFFFF * 2^32

// difficultyOneTarget / target; 0 for a target of 0.
double difficultyFromTarget(uint64_t target);
// The little-endian 64-bit word at bytes 22..29 of a 32-byte hash; 0 for null.
uint64_t hashTargetWord(const uint8_t* hash);
// The difficulty a hash meets; 0 for null or a zero target word.
double difficultyFromHash(const uint8_t* hash);
// factor / difficulty * difficultyOneTarget, truncated and held to the 64-bit range; 0 for difficulty 0.
uint64_t targetFromDifficulty(double difficulty, double factor);
