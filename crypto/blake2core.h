// The BLAKE2 compression function F of RFC 7693 for both word sizes: BLAKE2s (32-bit) and BLAKE2b (64-bit).
#pragma once

#include <bit>
#include <cstdint>

#include "crypto/blakeconst.h"
#include "vlib/byteorder.h"

namespace blake2core {

template <class W> struct Params;
template <> struct Params<uint32_t>
{
    static constexpr int rounds = 10;
    static constexpr int rot[4] = {16, 12, 8, 7};
    static constexpr const uint32_t* iv = sha256Iv;
    static uint32_t load(const uint8_t* p) { return byteorder::load32le(p); }
};
template <> struct Params<uint64_t>
{
    static constexpr int rounds = 12;
    static constexpr int rot[4] = {32, 24, 16, 63};
    static constexpr const uint64_t* iv = sha512Iv;
    static uint64_t load(const uint8_t* p) { return byteorder::load64le(p); }
};

template <class W> [[gnu::always_inline]] inline void g(W* v, int a, int b, int c, int d, W x, W y)
{
    using P = Params<W>;
    v[a] += v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], P::rot[0]);
    v[c] += v[d];
    v[b] = std::rotr(v[b] ^ v[c], P::rot[1]);
    v[a] += v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], P::rot[2]);
    v[c] += v[d];
    v[b] = std::rotr(v[b] ^ v[c], P::rot[3]);
}

// Compresses one block into h under the counter (t0 low, t1 high) and the flags f0 (last block) and
// f1 (last node), each 0 or all ones.
template <class W> inline void compress(W h[8], const uint8_t* block, W t0, W t1, W f0, W f1)
{
    using P = Params<W>;
    W m[16], v[16];
    for (int i = 0; i < 16; ++i)
        m[i] = P::load(block + i * sizeof(W));
    for (int i = 0; i < 8; ++i) {
        v[i] = h[i];
        v[i + 8] = P::iv[i];
    }
    v[12] ^= t0;
    v[13] ^= t1;
    v[14] ^= f0;
    v[15] ^= f1;
#pragma GCC unroll 12
    for (int r = 0; r < P::rounds; ++r) {
        const uint8_t* s = blakeSigma[r % 10];
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
        h[i] ^= v[i] ^ v[i + 8];
}

// Adds n to the double-word counter t, carrying into t[1].
template <class W> inline void addToCounter(W t[2], W n)
{
    t[0] += n;
    t[1] += t[0] < n;
}

} // namespace blake2core
