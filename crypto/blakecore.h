// The BLAKE compression, absorb and close, shared by the small (32-bit) and big (64-bit) forms.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/blakeconst.h"
#include "vlib/byteorder.h"

namespace blakecore {

// Parameters of the 32-bit form: 64-byte blocks, the four G rotation amounts and sixteen round
// constants, with words read and written big-endian.
struct Small
{
    using Word = uint32_t;
    static constexpr size_t blockBytes = 64;
    static constexpr int rot[4] = {16, 12, 8, 7};
    static constexpr Word c[16] = {0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0,
                                   0x082EFA98, 0xEC4E6C89, 0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C,
                                   0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917};
    static Word load(const uint8_t* p) { return byteorder::load32be(p); }
    static void store(uint8_t* p, Word w) { byteorder::store32be(p, w); }
};

// Parameters of the 64-bit form, which blake512.cc runs with 16 rounds: 128-byte blocks, wider
// rotations and 64-bit constants, also big-endian.
struct Big
{
    using Word = uint64_t;
    static constexpr size_t blockBytes = 128;
    static constexpr int rot[4] = {32, 25, 16, 11};
    static constexpr Word c[16] = {
        0x243F6A8885A308D3, 0x13198A2E03707344, 0xA4093822299F31D0, 0x082EFA98EC4E6C89,
        0x452821E638D01377, 0xBE5466CF34E90C6C, 0xC0AC29B7C97C50DD, 0x3F84D5B5B5470917,
        0x9216D5D98979FB1B, 0xD1310BA698DFB5AC, 0x2FFD72DBD01ADFB7, 0xB8E1AFED6A267E96,
        0xBA7C9045F12C7F99, 0x24A19947B3916CF7, 0x0801F2E2858EFC16, 0x636920D871574E69};
    static Word load(const uint8_t* p) { return byteorder::load64be(p); }
    static void store(uint8_t* p, Word w) { byteorder::store64be(p, w); }
};

// One G step on v[a], v[b], v[c] and v[d]. Here i is the even position of a permutation pair, and
// each half adds a message word XORed with the constant at the other index of the pair.
template <class F>
[[gnu::always_inline]] inline void g(typename F::Word* v, const typename F::Word* m, const uint8_t* s, int a,
                                     int b, int c, int d, int i)
{
    v[a] += v[b] + (m[s[i]] ^ F::c[s[i + 1]]);
    v[d] = std::rotr(v[d] ^ v[a], F::rot[0]);
    v[c] += v[d];
    v[b] = std::rotr(v[b] ^ v[c], F::rot[1]);
    v[a] += v[b] + (m[s[i + 1]] ^ F::c[s[i]]);
    v[d] = std::rotr(v[d] ^ v[a], F::rot[2]);
    v[c] += v[d];
    v[b] = std::rotr(v[b] ^ v[c], F::rot[3]);
}

// Compresses one block into h under the given salt and counter.
template <class F, int Rounds>
inline void compress(typename F::Word h[8], const typename F::Word salt[4], typename F::Word t0,
                     typename F::Word t1, const uint8_t* block)
{
    using Word = typename F::Word;
    Word m[16], v[16];
    for (int i = 0; i < 16; ++i)
        m[i] = F::load(block + i * sizeof(Word));
    for (int i = 0; i < 8; ++i)
        v[i] = h[i];
    // The lower half of v takes the salt and the counter, each masked by a constant; t0 fills two
    // words and t1 fills two.
    for (int i = 0; i < 4; ++i)
        v[8 + i] = salt[i] ^ F::c[i];
    v[12] = t0 ^ F::c[4];
    v[13] = t0 ^ F::c[5];
    v[14] = t1 ^ F::c[6];
    v[15] = t1 ^ F::c[7];
#pragma GCC unroll 16
    // With 16 rounds the permutation rows wrap, so rounds 10 to 15 reuse rows 0 to 5.
    for (int r = 0; r < Rounds; ++r) {
        const uint8_t* s = blakeSigma[r % 10];
        g<F>(v, m, s, 0, 4, 8, 12, 0);
        g<F>(v, m, s, 1, 5, 9, 13, 2);
        g<F>(v, m, s, 2, 6, 10, 14, 4);
        g<F>(v, m, s, 3, 7, 11, 15, 6);
        g<F>(v, m, s, 0, 5, 10, 15, 8);
        g<F>(v, m, s, 1, 6, 11, 12, 10);
        g<F>(v, m, s, 2, 7, 8, 13, 12);
        g<F>(v, m, s, 3, 4, 9, 14, 14);
    }
    // Feed-forward: each chaining word takes in a salt word, its own v word and the v word eight
    // places on.
    for (int i = 0; i < 8; ++i)
        h[i] ^= salt[i % 4] ^ v[i] ^ v[i + 8];
}

// Buffers input and compresses every block as soon as it is complete, counting 8 * blockBytes bits per
// block before compressing it. Chaining value, salt and counter stay in locals for the whole call.
template <class F, int Rounds, class Ctx> void absorb(Ctx& ctx, const void* data, size_t len)
{
    using Word = typename F::Word;
    constexpr size_t B = F::blockBytes;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Input that leaves the block unfilled is only buffered. Input that exactly completes it takes
    // the loop and is compressed, so bufferCount stays below B.
    if (len < B - ctx.bufferCount) {
        if (len)
            std::memcpy(ctx.buffer + ctx.bufferCount, p, len);
        ctx.bufferCount += uint32_t(len);
        return;
    }
    Word h[8], salt[4], t0 = ctx.t0, t1 = ctx.t1;
    std::memcpy(h, ctx.h, sizeof h);
    std::memcpy(salt, ctx.salt, sizeof salt);
    size_t count = ctx.bufferCount;
    while (len) {
        size_t take = B - count < len ? B - count : len;
        const uint8_t* block = p;
        // A full block with nothing buffered is compressed straight from the input; otherwise the
        // bytes go through ctx.buffer.
        if (count || take < B) {
            std::memcpy(ctx.buffer + count, p, take);
            block = ctx.buffer;
        }
        count += take;
        p += take;
        len -= take;
        if (count == B) {
            // The counter rises before compression, so each block sees the bits up to and
            // including itself; t1 takes the carry when t0 wraps.
            t0 += Word(8 * B);
            if (t0 < Word(8 * B))
                ++t1;
            compress<F, Rounds>(h, salt, t0, t1, block);
            count = 0;
        }
    }
    std::memcpy(ctx.h, h, sizeof h);
    ctx.t0 = t0;
    ctx.t1 = t1;
    ctx.bufferCount = uint32_t(count);
}

// Pads after the n (0..7) extra bits at the top of ub, compresses the last block or two and writes
// `words` big-endian words of h. With all 8 words the byte before the length field carries the final 1 bit.
template <class F, int Rounds, class Ctx>
void close(Ctx& ctx, unsigned ub, unsigned n, void* out, unsigned words)
{
    using Word = typename F::Word;
    constexpr size_t B = F::blockBytes;
    constexpr size_t lengthAt = B - 2 * sizeof(Word);
    const size_t p = ctx.bufferCount;
    // The bits still to come: for p = 5 and n = 3 this is 43.
    const Word pending = Word(8 * p + n);
    const Word lengthHigh = ctx.t1, lengthLow = ctx.t0 + pending;
    const uint8_t finalBit = words == 8 ? 0x01 : 0x00;

    // The counter is set so that absorb's own 8 * B increment lands right. A padding-only block
    // ends at zero in both words. Otherwise t0 ends at its old value plus pending, and
    // decrementing t1 cancels the carry that absorb counts when t0 starts at zero.
    if (p == 0 && n == 0) {
        ctx.t0 = Word(0) - Word(8 * B);
        ctx.t1 = Word(~Word(0));
    } else {
        if (ctx.t0 == 0)
            --ctx.t1;
        ctx.t0 += pending - Word(8 * B);
    }
    uint8_t pad[B] = {};
    const unsigned z = 0x80u >> n;
    // Keeps the n top bits of ub, sets the bit after them and clears the rest; for n = 3 and ub =
    // 0xA5, z is 0x10 and the byte is 0xB0.
    pad[0] = uint8_t(((ub & (0u - z)) | z) & 0xFF);
    // The pad bit, the final bit and both length words fit behind the pending bits only if at most
    // 8 * lengthAt - 2 bits are pending, which is 446 for the 32-bit form.
    if (pending <= Word(8 * lengthAt - 2)) {
        pad[lengthAt - 1 - p] |= finalBit;
        F::store(pad + lengthAt - p, lengthHigh);
        F::store(pad + lengthAt - p + sizeof(Word), lengthLow);
        absorb<F, Rounds>(ctx, pad, B - p);
    } else {
        // The first absorb closes the message block, and a second, all-padding block carries the
        // length under a zero counter.
        absorb<F, Rounds>(ctx, pad, B - p);
        ctx.t0 = Word(0) - Word(8 * B);
        ctx.t1 = Word(~Word(0));
        std::memset(pad, 0, sizeof pad);
        pad[lengthAt - 1] = finalBit;
        F::store(pad + lengthAt, lengthHigh);
        F::store(pad + lengthAt + sizeof(Word), lengthLow);
        absorb<F, Rounds>(ctx, pad, B);
    }
    uint8_t* o = static_cast<uint8_t*>(out);
    for (unsigned i = 0; i < words; ++i)
        F::store(o + i * sizeof(Word), ctx.h[i]);
}

// Copies the initial value, zeroes the salt and the counter and empties the buffer count; the
// buffer bytes are left as they are.
template <class F, class Ctx> void init(Ctx& ctx, const typename F::Word iv[8])
{
    std::memcpy(ctx.h, iv, sizeof ctx.h);
    std::memset(ctx.salt, 0, sizeof ctx.salt);
    ctx.t0 = ctx.t1 = 0;
    ctx.bufferCount = 0;
}

} // namespace blakecore
