// Share difficulty: the difficulty-1 scale (0xFFFF * 2^32) between hash target words and difficulties.
#pragma once

#include <cstdint>
#include <string_view>

constexpr double difficultyOneTarget = 281470681743360.0; // 0xFFFF * 2^32

// difficultyOneTarget / target; 0 for a target of 0.
double difficultyFromTarget(uint64_t target);
// The little-endian 64-bit word at bytes 22..29 of a 32-byte hash; 0 for null.
uint64_t hashTargetWord(const uint8_t* hash);
// The difficulty a hash meets; 0 for null or a zero target word.
double difficultyFromHash(const uint8_t* hash);
// factor / difficulty * difficultyOneTarget, truncated and held to the 64-bit range; 0 for difficulty 0.
uint64_t targetFromDifficulty(double difficulty, double factor);

// How much easier than a sha256 share a share of the same pool difficulty is for the algorithm: its
// share target is the difficulty-1 target times this over the difficulty ("keccak" and "sha3" pools
// count 128 times, "groestl" and "keccakc" pools 256 times what sha256 pools count).
double targetFactor(std::string_view algorithm);
// The hashes a share stands for on average, per unit of the difficulty the miner core records for the
// algorithm: 2^256 over the share target at difficulty 1 ("k12" difficulties are recorded as 2^64 over
// the pool's threshold, which is already the count of hashes).
double hashesPerDifficulty(std::string_view algorithm);
