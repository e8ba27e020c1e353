// BLAKE2s (RFC 7693) over the full parameter block, and the midstate of an 80-byte message for the boards.
#pragma once

#include <cstdint>

// The BLAKE2s parameter block, 32 bytes packed in this order.
struct Blake2sParam
{
    uint8_t digestLength;
    uint8_t keyLength;
    uint8_t fanout;
    uint8_t depth;
    uint32_t leafLength;   // little-endian in the block
    uint8_t nodeOffset[6]; // 48 bits, little-endian
    uint8_t nodeDepth;
    uint8_t innerLength;
    uint8_t salt[8];
    uint8_t personal[8];
};
static_assert(sizeof(Blake2sParam) == 32);

// The work builder reads h directly after blake2sMidstate80, so the field order is an interface.
struct Blake2sState
{
    uint32_t h[8];        // chaining value
    uint32_t t[2];        // byte counter, t[0] the low half
    uint32_t f[2];        // f[0] marks the last block, f[1] the last node (0 or 0xFFFFFFFF)
    uint8_t buffer[128];  // up to two blocks not yet compressed
    uint32_t bufferCount; // 0..128
    uint8_t lastNode;     // when set, the final also sets f[1]; every init clears it
};

// Starts a hash from a parameter block; returns 0.
int blake2sInitParam(Blake2sState& S, const Blake2sParam& P);
// Unkeyed sequential hash of outlen bytes; 0, or -1 (state untouched) for outlen 0 or above 32.
int blake2sInit(Blake2sState& S, uint8_t outlen);
// Keyed hash: the key, zero-padded to a block, becomes the first block. 0, or -1 (state untouched) for
// outlen or keylen 0 or above 32, or a null key.
int blake2sInitKey(Blake2sState& S, uint8_t outlen, const void* key, uint8_t keylen);
// Absorbs inlen bytes, always keeping the last one or two blocks for the final; returns 0.
int blake2sUpdate(Blake2sState& S, const void* in, uint64_t inlen);
// Compresses the rest as the last block and writes the first outlen bytes of the digest; the state is then
// finished. 0, or -1 with nothing written for outlen 0 or above 32.
int blake2sFinal(Blake2sState& S, void* out, uint8_t outlen);
// The compression function F of RFC 7693 over one 64-byte block under the state's counter and flags.
void blake2sCompress(Blake2sState& S, const uint8_t block[64]);
void blake2sCompressEntry(Blake2sState& S, const uint8_t block[64]);
// Stops the hash of an 80-byte message before its final block: compresses the first buffered block and
// sets counter and flags for the last one. Needs an init and 64 to 128 absorbed, uncompressed bytes;
// afterwards only h is of use.
void blake2sMidstate80(Blake2sState& S);
// One-shot hash with an optional key (null or keylen 0 for none); 0, or -1 for null data or output or
// bad lengths.
int blake2sHash(void* out, const void* in, const void* key, uint8_t outlen, uint64_t inlen, uint8_t keylen);
