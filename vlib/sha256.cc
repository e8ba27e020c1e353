/*
 * Computes SHA-256 digests. sha256Update gathers bytes into 64-byte blocks, and every compression
 * goes through blocks(), which uses the CPU's SHA extensions when haveShaExt finds them and the
 * portable rounds otherwise. sha256Init must come first and sha256Final last. sha256 and
 * sha256File wrap that sequence for a buffer and for a file read in chunks.
 */
#include "vlib/sha256.h"

#include <cstring>

#include "vlib/afile.h"

// Round constants read in order: K[i] feeds round i in the portable loop, and K[4*g..4*g+3] feeds
// the four rounds of group g on the extension path.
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

// The rotation counts used here lie between 2 and 25, so neither shift reaches 32.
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

// One round: the working variables stay in place and the caller rotates their names, so the
// compiler keeps all eight in registers with no moves.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, w)                                                           \
    do {                                                                                                     \
        uint32_t t1 = h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + (g ^ (e & (f ^ g))) + (k) + (w);           \
        d += t1;                                                                                             \
        h = t1 + (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) | (c & (a | b)));                          \
    } while (0)

// Rounds run in groups of eight. After eight calls with rotated argument names, each variable is
// back in its own role, so the state adds back to a..h directly.
void sha256BlocksPortable(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(data[4 * i]) << 24 | uint32_t(data[4 * i + 1]) << 16 |
                   uint32_t(data[4 * i + 2]) << 8 | data[4 * i + 3];
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (int i = 0; i < 64; i += 8) {
            // Word j replaces word j-16 in the same slot, which is why a ring of 16 is enough; for
            // example, j = 16 updates slot 0 from itself and slots 1, 9 and 14.
            if (i >= 16) // the next 8 schedule words, kept in a ring of 16
                for (int j = i; j < i + 8; ++j) {
                    uint32_t w15 = w[(j - 15) & 15], w2 = w[(j - 2) & 15];
                    w[j & 15] += (ror(w15, 7) ^ ror(w15, 18) ^ (w15 >> 3)) + w[(j - 7) & 15] +
                                 (ror(w2, 17) ^ ror(w2, 19) ^ (w2 >> 10));
                }
            SHA256_ROUND(a, b, c, d, e, f, g, h, K[i], w[i & 15]);
            SHA256_ROUND(h, a, b, c, d, e, f, g, K[i + 1], w[(i + 1) & 15]);
            SHA256_ROUND(g, h, a, b, c, d, e, f, K[i + 2], w[(i + 2) & 15]);
            SHA256_ROUND(f, g, h, a, b, c, d, e, K[i + 3], w[(i + 3) & 15]);
            SHA256_ROUND(e, f, g, h, a, b, c, d, K[i + 4], w[(i + 4) & 15]);
            SHA256_ROUND(d, e, f, g, h, a, b, c, K[i + 5], w[(i + 5) & 15]);
            SHA256_ROUND(c, d, e, f, g, h, a, b, K[i + 6], w[(i + 6) & 15]);
            SHA256_ROUND(b, c, d, e, f, g, h, a, K[i + 7], w[(i + 7) & 15]);
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

#undef SHA256_ROUND

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

// The SHA extensions: two rounds per instruction, the state held as ABEF and CDGH.
__attribute__((target("sha,sse4.1"))) static void blocksShaExt(uint32_t state[8], const uint8_t* data,
                                                               size_t blocks)
{
    // Reverses the bytes within each 32-bit lane, turning the block's big-endian words into host
    // order.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // Rearranges H0..H7 into the ABEF and CDGH halves that the round instructions take; the stores
    // after the loop undo it.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8); // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);      // CDGH
    for (; blocks > 0; --blocks, data += 64) {
        __m128i abefSaved = state0, cdghSaved = state1;
        __m128i m[4];
#pragma GCC unroll 16
        // Sixteen groups of four rounds. Each group adds four constants to four schedule words and
        // runs two two-round instructions, the second taking the upper two words moved down by the
        // 0x0E shuffle.
        for (int g = 0; g < 16; ++g) {
            if (g < 4)
                m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)),
                                        byteSwap);
            __m128i msg =
                _mm_add_epi32(m[g & 3], _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            // Completes the schedule vector for group g+1; g from 3 to 14 yields the vectors for
            // groups 4 to 15.
            if (g >= 3 && g <= 14) {
                __m128i next = _mm_add_epi32(m[(g + 1) & 3], _mm_alignr_epi8(m[g & 3], m[(g - 1) & 3], 4));
                m[(g + 1) & 3] = _mm_sha256msg2_epu32(next, m[g & 3]);
            }
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
            // Starts the vector for group g+3 in the slot that group g-1 no longer needs; g = 12
            // starts the one for group 15.
            if (g >= 1 && g <= 12)
                m[(g - 1) & 3] = _mm_sha256msg1_epu32(m[(g - 1) & 3], m[g & 3]);
        }
        state0 = _mm_add_epi32(state0, abefSaved);
        state1 = _mm_add_epi32(state1, cdghSaved);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);                                                    // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);                                                 // DCHG
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, state1, 0xF0));  // DCBA
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(state1, tmp, 8)); // HGFE
}

// CPUID: SHA in leaf 7 (EBX bit 29), SSSE3 and SSE4.1 in leaf 1 (ECX bits 9 and 19).
static bool haveShaExt()
{
    // Evaluated once, on the first call, and cached. Leaf 7 is queried only after leaf 1 shows
    // SSSE3 and SSE4.1.
    static const bool have = [] {
        unsigned a, b, c, d;
        if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 9)) || !(c & (1u << 19)))
            return false;
        return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & (1u << 29));
    }();
    return have;
}

bool sha256BlocksShaExt(uint32_t state[8], const uint8_t* data, size_t blocks)
{
    if (!haveShaExt())
        return false;
    blocksShaExt(state, data, blocks);
    return true;
}
#else
bool sha256BlocksShaExt(uint32_t*, const uint8_t*, size_t)
{
    return false;
}
#endif

// Every compression passes through here: the extension path when it reports success, otherwise the
// portable one for the same count.
static void blocks(uint32_t state[8], const uint8_t* data, size_t count)
{
    if (!sha256BlocksShaExt(state, data, count))
        sha256BlocksPortable(state, data, count);
}

void sha256Transform(Sha256Context* ctx, const uint8_t* block)
{
    blocks(ctx->state, block, 1);
}

void sha256Update(Sha256Context* ctx, const void* data, size_t len)
{
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        // Taken only with an empty buffer, so block order is kept. For example, 200 bytes on an
        // empty buffer compress 192 directly and leave 8 buffered; with 10 already buffered, 54
        // fill the buffer, 128 go direct and 18 stay.
        if (ctx->datalen == 0 && len >= 64) {
            // Whole blocks straight from the caller's memory, without a copy through the buffer.
            size_t whole = len / 64;
            blocks(ctx->state, p, whole);
            ctx->bitlen += 512 * uint64_t(whole);
            p += 64 * whole;
            len -= 64 * whole;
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
    // The padding added below is not counted: 3 buffered bytes after one block give 512 + 24 = 536
    // bits.
    ctx->bitlen += uint64_t(ctx->datalen) * 8;
    ctx->data[i++] = 0x80;
    // More than 55 buffered bytes leave no room for the 8-byte length after the 0x80, so the
    // length goes into an extra block.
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
    // Null data or zero length skips the update, so both give the digest of the empty message.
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
    // Cleared first so a failed read leaves out empty; it is sized to 32 only after the whole file
    // has been fed in.
    out->clear();
    Sha256Context ctx;
    sha256Init(&ctx);
    if (!readFileChunks(path, [&](const unsigned char* p, size_t n) { sha256Update(&ctx, p, n); }))
        return;
    out->resize(32);
    sha256Final(&ctx, out->data());
}
