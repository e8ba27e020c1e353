// Header digests: the chained and BLAKE2b digests of an 80-byte block header that the board result
// checks, the virtual boards, the share score and the benchmarks all compute the same way.
#pragma once

#include <cstdint>

#include "crypto/jh.h"

// Bytes in a block header; the nonce is the little-endian word at bytes 76..79.
inline constexpr uint32_t HEADER_HASH_INPUT = 80;

// The "tribus" chain: JH-512 of the 80-byte header, Keccak-512 of that, ECHO-512 of that (64 bytes;
// the result checks read the first 32).
void tribusHash(uint8_t out[64], const uint8_t header[80]);

// The rest of the "tribus" chain for a JH-512 context that has absorbed the whole header (a board
// resumes from a midstate): closes it and runs Keccak-512 and ECHO-512 over the digest.
void tribusFinish(uint8_t out[64], JhContext& jh);

// BLAKE2b of the 80-byte header with a digestLength-byte output (1..64), written to out.
void blake2bHeaderHash(uint8_t* out, uint32_t digestLength, const uint8_t header[80]);
