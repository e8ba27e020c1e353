// BLAKE-256 with 8 rounds (the "blakecoin" digest) and the full-round BLAKE-224 and BLAKE-256.
#pragma once

#include <cstdint>

// The small-form BLAKE context. The work builder reads h directly after the first 64 header bytes, so
// the field order is an interface.
struct Blake256Context
{
    uint8_t buffer[64];
    uint32_t bufferCount; // 0..63 between calls
    uint32_t h[8];        // chaining value, as numbers
    uint32_t salt[4];     // always zero
    uint32_t t0;          // message bits of the blocks compressed so far, low word
    uint32_t t1;          // high word
};

// BLAKE-256 reduced to 8 rounds. Update compresses a block the moment the buffer fills, so after 64 bytes h
// is the midstate. Close pads, writes 32 bytes and re-initialises.
void blake256r8Init(Blake256Context& ctx);
void blake256r8Update(Blake256Context& ctx, const void* data, uint32_t len);
void blake256r8Absorb(Blake256Context& ctx, const void* data, uint32_t len);
void blake256r8Close(Blake256Context& ctx, void* out32);

// Full-round (14) BLAKE-224 and BLAKE-256. Close pads, writes the digest and re-initialises the context
// for the same size; AddBitsAndClose first appends the n (0..7) message bits held in the top bits of ub.
void blake224Init(Blake256Context& ctx);
void blake224Update(Blake256Context& ctx, const void* data, uint32_t len);
void blake224Close(Blake256Context& ctx, void* out28);
void blake224AddBitsAndClose(Blake256Context& ctx, unsigned ub, unsigned n, void* out28);

void blake256Init(Blake256Context& ctx);
void blake256Update(Blake256Context& ctx, const void* data, uint32_t len);
void blake256Close(Blake256Context& ctx, void* out32);
void blake256AddBitsAndClose(Blake256Context& ctx, unsigned ub, unsigned n, void* out32);

// The shared routines of the small form: init from an initial value, absorb, and close writing `words`
// (7 or 8) big-endian words; 8 words means BLAKE-256's final 1 bit.
void blakeSmallInit(Blake256Context& ctx, const uint32_t iv[8]);
void blakeSmallAbsorb(Blake256Context& ctx, const void* data, uint32_t len);
void blakeSmallClose(Blake256Context& ctx, unsigned ub, unsigned n, void* out, unsigned words);
