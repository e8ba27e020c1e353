// Skein-512 (version 1.3) at the 224-, 256-, 384- and 512-bit sizes, and the midstate of a header.
#pragma once

#include <cstdint>

// One Skein-512 computation. The work builder reads h0..h7 and h8 directly after skein512Midstate,
// so the field order is part of the interface.
struct Skein512Context
{
    uint8_t buffer[64];   // message bytes not yet compressed; the last block waits here until close
    uint32_t bufferCount; // bytes held in buffer, 0..64
    uint64_t h0, h1, h2, h3, h4, h5, h6, h7; // chaining value
    uint64_t h8;                             // key word of the chaining value, set only by the midstate
    uint64_t blockCount;                     // 64-byte blocks already compressed
};

// Sets the chaining value to the size's IV and clears the counters.
void skein224Init(Skein512Context& ctx);
void skein256Init(Skein512Context& ctx);
void skein384Init(Skein512Context& ctx);
void skein512Init(Skein512Context& ctx);

// Absorbs length bytes; any split of a message gives the same digest.
void skein224Update(Skein512Context& ctx, const void* data, uint32_t length);
void skein256Update(Skein512Context& ctx, const void* data, uint32_t length);
void skein384Update(Skein512Context& ctx, const void* data, uint32_t length);
void skein512Update(Skein512Context& ctx, const void* data, uint32_t length);

// Writes the 28-, 32-, 48- or 64-byte digest and re-initialises the context for the same size.
void skein224Close(Skein512Context& ctx, void* out);
void skein256Close(Skein512Context& ctx, void* out);
void skein384Close(Skein512Context& ctx, void* out);
void skein512Close(Skein512Context& ctx, void* out);

// As close, after appending the n (0..7) message bits held in the top bits of ub.
void skein224AddBitsAndClose(Skein512Context& ctx, unsigned ub, unsigned n, void* out);
void skein256AddBitsAndClose(Skein512Context& ctx, unsigned ub, unsigned n, void* out);
void skein384AddBitsAndClose(Skein512Context& ctx, unsigned ub, unsigned n, void* out);
void skein512AddBitsAndClose(Skein512Context& ctx, unsigned ub, unsigned n, void* out);

// Shared by the four sizes: the absorb and the close with the digest length in bytes.
void skein512Absorb(Skein512Context& ctx, const void* data, uint32_t length);
void skein512CloseCore(Skein512Context& ctx, unsigned ub, unsigned n, void* out, uint32_t outLength);

// Stops a Skein-512-512 computation before its final block so that a board can finish it: zero-fills
// the buffer after bufferCount, clears blockCount and sets h8 to the key word of h0..h7. The context is
// used up afterwards (a close would not give the digest).
void skein512Midstate(Skein512Context& ctx);
void skein512MidstateCore(Skein512Context& ctx);

// The Threefish-512 key-schedule constant.
constexpr uint64_t kSkeinC240 = 0x1BD11BDAA9FC1A22ULL;
