// ECHO-224, ECHO-256, ECHO-384 and ECHO-512 with a zero salt, built from AES rounds.
#pragma once

#include <cstdint>

// One ECHO computation; 224 and 256 use the small form (192-byte blocks, 4 chaining words), 384 and
// 512 the big form (128-byte blocks, 8 chaining words). Only this library reads the fields.
struct EchoContext
{
    uint8_t buffer[192];  // the block being filled (the big form uses the first 128 bytes)
    uint32_t count;       // bytes held in buffer, less than the block size between calls
    uint32_t chain[8][4]; // chaining words of 128 bits, each four 32-bit values, low first
    uint32_t counter[4];  // message bits processed so far, 128 bits, low word first
};

// Sets the chaining words to the digest size in bits and clears the counter and the buffer count.
void echo224Init(EchoContext& ctx);
void echo256Init(EchoContext& ctx);
void echo384Init(EchoContext& ctx);
void echo512Init(EchoContext& ctx);

// Absorbs length bytes; any split of a message gives the same digest.
void echo224Update(EchoContext& ctx, const void* data, uint32_t length);
void echo256Update(EchoContext& ctx, const void* data, uint32_t length);
void echo384Update(EchoContext& ctx, const void* data, uint32_t length);
void echo512Update(EchoContext& ctx, const void* data, uint32_t length);

// Pads, writes the 28-, 32-, 48- or 64-byte digest and re-initialises the context for the same size.
void echo224Close(EchoContext& ctx, void* out);
void echo256Close(EchoContext& ctx, void* out);
void echo384Close(EchoContext& ctx, void* out);
void echo512Close(EchoContext& ctx, void* out);

// As close, after appending the n (0..7) message bits held in the top bits of ub.
void echo224AddBitsAndClose(EchoContext& ctx, unsigned ub, unsigned n, void* out);
void echo256AddBitsAndClose(EchoContext& ctx, unsigned ub, unsigned n, void* out);
void echo384AddBitsAndClose(EchoContext& ctx, unsigned ub, unsigned n, void* out);
void echo512AddBitsAndClose(EchoContext& ctx, unsigned ub, unsigned n, void* out);

// Shared by the sizes of each form: the absorb, and the close with the number of 32-bit output words.
void echoSmallAbsorb(EchoContext& ctx, const void* data, uint32_t length);
void echoBigAbsorb(EchoContext& ctx, const void* data, uint32_t length);
void echoSmallClose(EchoContext& ctx, unsigned ub, unsigned n, void* out, unsigned words);
void echoBigClose(EchoContext& ctx, unsigned ub, unsigned n, void* out, unsigned words);

// One compression of a full block with the counter as the first round key, with the CPU's AES
// instructions where it has them.
void echoCompressSmall(EchoContext& ctx);
void echoCompressBig(EchoContext& ctx);
// The same in plain C whatever the CPU has, so tests can hold the two forms to each other.
void echoCompressSmallPortable(EchoContext& ctx);
void echoCompressBigPortable(EchoContext& ctx);
