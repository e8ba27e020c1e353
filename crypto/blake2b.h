// BLAKE2b (RFC 7693), sequential mode with an optional key: the digest of the "blake2b-*" result checks.
#pragma once

#include <cstdint>

struct Blake2bContext
{
    uint8_t buffer[128];   // input not yet compressed
    uint64_t h[8];         // chaining value
    uint64_t t[2];         // 128-bit byte counter, t[0] the low half
    uint32_t bufferCount;  // 0..128
    uint32_t outputLength; // digest length fixed at init, 1..64
};

// Starts a hash of outlen bytes, keyed when keylen > 0 (key may be null for keylen 0). 0, or -1 with the
// context untouched for outlen 0 or above 64, keylen above 64, or a null key with keylen > 0.
int blake2bInit(Blake2bContext& ctx, uint32_t outlen, const void* key, uint32_t keylen);
// Absorbs inlen bytes; a full buffer is compressed only once another byte follows.
void blake2bUpdate(Blake2bContext& ctx, const void* in, uint32_t inlen);
// Compresses the rest as the last block and writes outputLength bytes; the context is then finished.
void blake2bFinal(Blake2bContext& ctx, void* out);
// The compression function F of RFC 7693 over the buffer, inverting word 14 when last is set.
void blake2bCompress(Blake2bContext& ctx, int last);
