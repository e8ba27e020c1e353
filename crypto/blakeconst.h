// Constants shared by BLAKE and BLAKE2: the message permutations and the SHA-2 initial values they start
// from.
#pragma once

#include <cstdint>

// The ten message permutations; round r uses row r % 10.
inline constexpr uint8_t blakeSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// Each word equals the low 32 bits of the matching sha384Iv word.
inline constexpr uint32_t sha224Iv[8] = {0xC1059ED8, 0x367CD507, 0x3070DD17, 0xF70E5939,
                                         0xFFC00B31, 0x68581511, 0x64F98FA7, 0xBEFA4FA4};
// Each word equals the high 32 bits of the matching sha512Iv word.
inline constexpr uint32_t sha256Iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// The starting chaining value of blake384Init. Only 6 of its 8 words are output, and BLAKE-384 is
// told apart from BLAKE-512 by this value and by the cleared final pad bit.
inline constexpr uint64_t sha384Iv[8] = {0xCBBB9D5DC1059ED8, 0x629A292A367CD507, 0x9159015A3070DD17,
                                         0x152FECD8F70E5939, 0x67332667FFC00B31, 0x8EB44A8768581511,
                                         0xDB0C2E0D64F98FA7, 0x47B5481DBEFA4FA4};
// The starting chaining value of blake512Init, copied word for word into h by blakecore::init.
inline constexpr uint64_t sha512Iv[8] = {0x6A09E667F3BCC908, 0xBB67AE8584CAA73B, 0x3C6EF372FE94F82B,
                                         0xA54FF53A5F1D36F1, 0x510E527FADE682D1, 0x9B05688C2B3E6C1F,
                                         0x1F83D9ABFB41BD6B, 0x5BE0CD19137E2179};
