/*
 * Computes SHA-1 in a context the caller owns. sha1Init sets the state, sha1Update fills the
 * 64-byte buffer and compresses each full one through sha1Transform, and sha1Final pads the
 * message, compresses what remains and leaves the digest in the buffer. The calls must come in
 * that order. After sha1Final the context holds a digest rather than a running hash.
 */
#include "vlib/sha1.h"

#include <cstring>

// Called here only with 1, 5 and 30, so neither shift reaches 32.
static inline uint32_t rol(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

void sha1Init(Sha1Context* ctx)
{
    static const uint32_t initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(ctx->state, initial, sizeof initial);
    ctx->blocks = 0;
    ctx->buffered = 0;
}

void sha1Transform(Sha1Context* ctx, const uint8_t* block)
{
    uint32_t w[80];
    // Reads the block as 16 big-endian words, then expands them to 80, each later word a one-bit
    // rotation of four earlier ones.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3], e = ctx->state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
}

void sha1Update(Sha1Context* ctx, const void* data, size_t len)
{
    if (!data)
        return;
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        size_t take = 64 - ctx->buffered;
        if (take > len)
            take = len;
        memcpy(ctx->buffer + ctx->buffered, p, take);
        ctx->buffered += uint32_t(take);
        p += take;
        len -= take;
        if (ctx->buffered == 64) {
            sha1Transform(ctx, ctx->buffer);
            ctx->blocks++;
            ctx->buffered = 0;
        }
    }
}

void sha1Final(Sha1Context* ctx)
{
    // The count is taken before the 0x80 byte is added: for example, one compressed block plus 3
    // buffered bytes give (64 + 3) * 8 = 536 bits.
    uint64_t bits = (uint64_t(ctx->blocks) * 64 + ctx->buffered) * 8;
    ctx->buffer[ctx->buffered++] = 0x80;
    // With 56 or more bytes buffered, the 0x80 leaves no room for the 8-byte length, so this block
    // is zero-filled and compressed and the length goes into an extra block; 55 bytes fit exactly.
    if (ctx->buffered > 56) {
        memset(ctx->buffer + ctx->buffered, 0, 64 - ctx->buffered);
        sha1Transform(ctx, ctx->buffer);
        ctx->buffered = 0;
    }
    memset(ctx->buffer + ctx->buffered, 0, 56 - ctx->buffered);
    for (int i = 0; i < 8; ++i)
        ctx->buffer[56 + i] = uint8_t(bits >> (56 - 8 * i));
    sha1Transform(ctx, ctx->buffer);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j)
            ctx->buffer[4 * i + j] = uint8_t(ctx->state[i] >> (24 - 8 * j));
    ctx->buffered = 0;
}
