// Keccak-224/256/384/512 (the SHA-3 competition's final-round Keccak) and the one-shot mining digests on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// One streaming context for all four sizes; the rate fixes the size.
struct KeccakContext
{
    uint8_t buffer[144]; // input not yet absorbed; 144 is the largest rate
    uint32_t count;      // bytes held in buffer, always below rate between calls
    uint32_t rate;       // 144, 136, 104 or 72 bytes
    uint64_t state[25];  // lane (x, y) is state[x + 5y]; sponge byte i is byte i % 8 of lane i / 8
};

// First padding byte of keccak256Close: 0x01 is Keccak-256, 0x06 is SHA3-256. The one-shots set it before
// each pass (keccak256Hash80 to 0x01, sha3dHash to 0x06) but compute with their own byte, so a one-shot on
// another thread cannot change a digest.
extern std::atomic<uint32_t> keccakPaddingByte;

// Absorbs len bytes at the given rate; a block is permuted as soon as the buffer fills.
void keccakAbsorb(KeccakContext& ctx, const void* data, size_t len, uint32_t rate);

// Init empties the context; update absorbs; close pads, writes the digest and re-initialises the context
// for the same size; AddBitsAndClose first appends the n (0..7) message bits held in the top bits of ub.
void keccak224Init(KeccakContext& ctx);
void keccak224Update(KeccakContext& ctx, const void* data, size_t len);
void keccak224Close(KeccakContext& ctx, void* out28);
void keccak224AddBitsAndClose(KeccakContext& ctx, unsigned ub, unsigned n, void* out28);

void keccak256Init(KeccakContext& ctx);
void keccak256Update(KeccakContext& ctx, const void* data, size_t len);
// Pads with keccakPaddingByte as the first padding byte.
void keccak256Close(KeccakContext& ctx, void* out32);
void keccak256AddBitsAndClose(KeccakContext& ctx, unsigned ub, unsigned n, void* out32);

void keccak384Init(KeccakContext& ctx);
void keccak384Update(KeccakContext& ctx, const void* data, size_t len);
void keccak384Close(KeccakContext& ctx, void* out48);
void keccak384AddBitsAndClose(KeccakContext& ctx, unsigned ub, unsigned n, void* out48);

void keccak512Init(KeccakContext& ctx);
void keccak512Update(KeccakContext& ctx, const void* data, size_t len);
void keccak512Close(KeccakContext& ctx, void* out64);
void keccak512AddBitsAndClose(KeccakContext& ctx, unsigned ub, unsigned n, void* out64);

// Keccak-256 (padding byte 0x01) of an 80-byte block header.
void keccak256Hash80(void* out32, const void* header80);
// The "sha3d" digest: SHA3-256 (padding byte 0x06) of the SHA3-256 of the data.
void sha3dHash(void* out32, const void* data, size_t len);
