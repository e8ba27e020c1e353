// JH-224, JH-256, JH-384 and JH-512 (the 42-round version of the SHA-3 final), one context for all four.
#pragma once

#include <cstdint>

// One JH computation. The work builder reads the 32 state words after jh512Update of a header, so the
// position of state after buffer and bufferCount, and its byte order, are part of the interface.
struct JhContext
{
    uint8_t buffer[64];   // message bytes not yet compressed; bytes at and after bufferCount are stale
    uint32_t bufferCount; // 0..63 between calls
    uint32_t state[32];   // the 1024-bit state as JH's byte string: word i = bytes 4i..4i+3, little-endian
    uint64_t blockCount;  // 64-byte blocks already compressed
};

// Loads the size's initial value and clears the counters.
void jh224Init(JhContext& ctx);
void jh256Init(JhContext& ctx);
void jh384Init(JhContext& ctx);
void jh512Init(JhContext& ctx);

// Absorbs length bytes; a block is compressed as soon as the buffer fills.
void jh224Update(JhContext& ctx, const void* data, uint32_t length);
void jh256Update(JhContext& ctx, const void* data, uint32_t length);
void jh384Update(JhContext& ctx, const void* data, uint32_t length);
void jh512Update(JhContext& ctx, const void* data, uint32_t length);

// Pads, writes the 28-, 32-, 48- or 64-byte digest and re-initialises the context for the same size.
void jh224Close(JhContext& ctx, void* out);
void jh256Close(JhContext& ctx, void* out);
void jh384Close(JhContext& ctx, void* out);
void jh512Close(JhContext& ctx, void* out);

// As close, after appending the n (0..7) message bits held in the top bits of ub.
void jh224AddBitsAndClose(JhContext& ctx, unsigned ub, unsigned n, void* out);
void jh256AddBitsAndClose(JhContext& ctx, unsigned ub, unsigned n, void* out);
void jh384AddBitsAndClose(JhContext& ctx, unsigned ub, unsigned n, void* out);
void jh512AddBitsAndClose(JhContext& ctx, unsigned ub, unsigned n, void* out);

// Shared by the four sizes: the absorb, and the close with the number of 32-bit output words and the
// size's 128-byte initial value.
void jhAbsorb(JhContext& ctx, const void* data, uint32_t length);
void jhCloseCore(JhContext& ctx, unsigned ub, unsigned n, void* out, unsigned words, const uint8_t* iv);
