// SHA-256 (FIPS 180-4): digests of buffers and files, and the context the work builder takes midstates from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vlib/bytearray.h"

// Field order is part of the interface: the work builder reads `state` after one sha256Transform.
struct Sha256Context
{
    uint8_t data[64];  // block buffer
    uint32_t datalen;  // buffered bytes, 0 to 63 between calls
    uint64_t bitlen;   // bits in the blocks already compressed
    uint32_t state[8]; // H0..H7, host byte order
};

void sha256Init(Sha256Context* ctx);
// One compression of a 64-byte block (16 big-endian words) into ctx->state; buffer and counters untouched.
void sha256Transform(Sha256Context* ctx, const uint8_t* block);
void sha256Update(Sha256Context* ctx, const void* data, size_t len);
// Compresses whole 64-byte blocks into a state in plain C; the digests above use it when the CPU has no
// SHA extensions.
void sha256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks);
// The same with the CPU's SHA extensions; false, with nothing done, on a CPU without them.
bool sha256BlocksShaExt(uint32_t state[8], const uint8_t* data, size_t blocks);
// Pads and writes the 32-byte digest (H0..H7 big-endian) to out.
void sha256Final(Sha256Context* ctx, uint8_t* out);
// The 32-byte digest of len bytes, the empty input included.
ByteArray sha256(const void* data, size_t len);
// SHA-256 of a file's contents into out; out stays empty when the file cannot be read to its end.
void sha256File(const AString& path, ByteArray* out);
