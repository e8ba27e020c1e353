// Full-round BLAKE-384 and BLAKE-512 (16 rounds over 64-bit words).
#pragma once

#include <cstdint>

// The big-form BLAKE context.
struct Blake512Context
{
    uint8_t buffer[128];
    uint32_t bufferCount; // 0..127 between calls
    uint64_t h[8];        // chaining value
    uint64_t salt[4];     // always zero
    uint64_t t0;          // message bits of the blocks compressed so far, low word
    uint64_t t1;          // high word
};

// Close pads, writes the digest and re-initialises the context for the same size; AddBitsAndClose first
// appends the n (0..7) message bits held in the top bits of ub.
void blake384Init(Blake512Context& ctx);
void blake384Update(Blake512Context& ctx, const void* data, uint32_t len);
void blake384Close(Blake512Context& ctx, void* out48);
void blake384AddBitsAndClose(Blake512Context& ctx, unsigned ub, unsigned n, void* out48);

void blake512Init(Blake512Context& ctx);
void blake512Update(Blake512Context& ctx, const void* data, uint32_t len);
void blake512Close(Blake512Context& ctx, void* out64);
void blake512AddBitsAndClose(Blake512Context& ctx, unsigned ub, unsigned n, void* out64);

// The shared routines of the big form: init from an initial value, absorb, and close writing `words`
// (6 or 8) big-endian words; 8 words means BLAKE-512's final 1 bit.
void blakeBigInit(Blake512Context& ctx, const uint64_t iv[8]);
void blakeBigAbsorb(Blake512Context& ctx, const void* data, uint32_t len);
void blakeBigClose(Blake512Context& ctx, unsigned ub, unsigned n, void* out, unsigned words);
