#include "vlib/sha256.h"

#include <cstring>

#include "vlib/afile.h"

static const uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static inline uint32_t ror(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

void sha256Init(Sha256Context* ctx)
{
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->state, initial, sizeof initial);
    ctx->datalen = 0;
    ctx->bitlen = 0;
}

void sha256Transform(Sha256Context* ctx, const uint8_t* block)
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | block[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->state[0], b = ctx->state[1], c = ctx->state[2], d = ctx->state[3];
    uint32_t e = ctx->state[4], f = ctx->state[5], g = ctx->state[6], h = ctx->state[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
    ctx->state[4] += e;
    ctx->state[5] += f;
    ctx->state[6] += g;
    ctx->state[7] += h;
}

void sha256Update(Sha256Context* ctx, const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        if (ctx->datalen == 0 && len >= 64) {
            // A whole block straight from the caller's memory, without a copy through the buffer.
            sha256Transform(ctx, p);
            ctx->bitlen += 512;
            p += 64;
            len -= 64;
            continue;
        }
        size_t take = 64 - ctx->datalen;
        if (take > len)
            take = len;
        memcpy(ctx->data + ctx->datalen, p, take);
        ctx->datalen += uint32_t(take);
        p += take;
        len -= take;
        if (ctx->datalen == 64) {
            sha256Transform(ctx, ctx->data);
            ctx->bitlen += 512;
            ctx->datalen = 0;
        }
    }
}

void sha256Final(Sha256Context* ctx, uint8_t* out)
{
    uint32_t i = ctx->datalen;
    ctx->bitlen += uint64_t(ctx->datalen) * 8;
    ctx->data[i++] = 0x80;
    if (i > 56) {
        memset(ctx->data + i, 0, 64 - i);
        sha256Transform(ctx, ctx->data);
        i = 0;
    }
    memset(ctx->data + i, 0, 56 - i);
    for (int k = 0; k < 8; ++k)
        ctx->data[56 + k] = uint8_t(ctx->bitlen >> (56 - 8 * k));
    sha256Transform(ctx, ctx->data);
    for (int k = 0; k < 8; ++k)
        for (int j = 0; j < 4; ++j)
            out[4 * k + j] = uint8_t(ctx->state[k] >> (24 - 8 * j));
}

ByteArray sha256(const void* data, size_t len)
{
    Sha256Context ctx;
    sha256Init(&ctx);
    if (data && len)
        sha256Update(&ctx, data, len);
    ByteArray out(32);
    sha256Final(&ctx, out.data());
    return out;
}

void sha256File(const AString& path, ByteArray* out)
{
    if (!out)
        return;
    out->clear();
    Sha256Context ctx;
    sha256Init(&ctx);
    if (!readFileChunks(path, [&](const unsigned char* p, size_t n) { sha256Update(&ctx, p, n); }))
        return;
    out->resize(32);
    sha256Final(&ctx, out->data());
}
