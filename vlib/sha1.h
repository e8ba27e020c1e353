// SHA-1 (FIPS 180-4): the context behind ByteArray::hash and ByteArray::hashFile with ByteArray::Sha1.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha1Context
{
    uint32_t state[5];
    uint32_t blocks;    // 64-byte blocks already compressed
    uint8_t buffer[64]; // after sha1Final its first 20 bytes hold the digest
    uint32_t buffered;  // 0 to 64
};

void sha1Init(Sha1Context* ctx);
// Appends bytes, compressing each full block; null data adds nothing.
void sha1Update(Sha1Context* ctx, const void* data, size_t len);
// Pads, compresses the rest and writes the digest big-endian into ctx->buffer[0..19].
void sha1Final(Sha1Context* ctx);
// One compression of a 64-byte block into the state.
void sha1Transform(Sha1Context* ctx, const uint8_t* block);
