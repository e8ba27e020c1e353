// Skein-512: Threefish-512 in the UBI chaining mode.
#include "crypto/skein512.h"

#include <bit>
#include <cstring>

#include "vlib/byteorder.h"

namespace {

// Tweak word t1: the block type in bits 56..61, then the bit-pad, first and final flags.
constexpr uint64_t kTypeMessage = 48ULL << 56;
// Block type 63 marks the output pass that turns the final chain value into the digest; message
// blocks use type 48.
constexpr uint64_t kTypeOutput = 63ULL << 56;
// Set on the final message block when its last byte holds fewer than eight message bits.
constexpr uint64_t kFlagBitPad = 1ULL << 55;
// Set only on the first block of each UBI pass, whether message or output.
constexpr uint64_t kFlagFirst = 1ULL << 62;
constexpr uint64_t kFlagFinal = 1ULL << 63;

// Chain values that skeinInitWith stores for a 224-bit digest; each output size starts from its
// own IV, so the four sizes differ from the first block on.
constexpr uint64_t kSkeinIv224[8] = {0xCCD0616248677224ULL, 0xCBA65CF3A92339EFULL, 0x8CCD69D652FF4B64ULL,
                                0x398AED7B3AB890B4ULL, 0x0F59D1B1457D2BD0ULL, 0x6776FE6575D4EB3DULL,
                                0x99FBC70E997413E9ULL, 0x9E2CFCCFE1C41EF7ULL};
constexpr uint64_t kSkeinIv256[8] = {0xCCD044A12FDB3E13ULL, 0xE83590301A79A9EBULL, 0x55AEA0614F816E6FULL,
                                0x2A2767A4AE9B94DBULL, 0xEC06025E74DD7683ULL, 0xE7A436CDC4746251ULL,
                                0xC36FBAF9393AD185ULL, 0x3EEDBA1833EDFC13ULL};
constexpr uint64_t kSkeinIv384[8] = {0xA3F6C6BF3A75EF5FULL, 0xB0FEF9CCFD84FAA4ULL, 0x9D77DD663D770CFEULL,
                                0xD798CBF3B468FDDAULL, 0x1BC4A6668A0E4465ULL, 0x7ED7D434E5807407ULL,
                                0x548FC1ACD4EC44D6ULL, 0x266E17546AA18FF8ULL};
constexpr uint64_t kSkeinIv512[8] = {0x4903ADFF749C51CEULL, 0x0D95DE399746DF03ULL, 0x8FD1934127C79BCEULL,
                                0x9A255629FF352CB1ULL, 0x5DB62599DF6CA7B0ULL, 0xEABE394CA9D5C3F4ULL,
                                0x991112C71A75B523ULL, 0xAE18A40B660FCC33ULL};

// One MIX layer over the four word pairs (a, b), then the rotation of b and its xor with a.
#define SKEIN_MIX(a0, b0, a1, b1, a2, b2, a3, b3, r0, r1, r2, r3)                                            \
    x##a0 += x##b0, x##b0 = std::rotl(x##b0, r0) ^ x##a0;                                                    \
    x##a1 += x##b1, x##b1 = std::rotl(x##b1, r1) ^ x##a1;                                                    \
    x##a2 += x##b2, x##b2 = std::rotl(x##b2, r2) ^ x##a2;                                                    \
    x##a3 += x##b3, x##b3 = std::rotl(x##b3, r3) ^ x##a3;

// Subkey injection s: key words k[(s + i) mod 9], tweak words t[s mod 3] and t[(s + 1) mod 3], and s.
#define SKEIN_INJECT(s)                                                                                      \
    x0 += k[(s) % 9], x1 += k[((s) + 1) % 9], x2 += k[((s) + 2) % 9], x3 += k[((s) + 3) % 9];                \
    x4 += k[((s) + 4) % 9], x5 += k[((s) + 5) % 9] + t[(s) % 3];                                             \
    x6 += k[((s) + 6) % 9] + t[((s) + 1) % 3], x7 += k[((s) + 7) % 9] + (s);

// Eight rounds with the two injections that follow them; the word permutation is folded into the pairs.
#define SKEIN_8ROUNDS(s)                                                                                     \
    SKEIN_MIX(0, 1, 2, 3, 4, 5, 6, 7, 46, 36, 19, 37)                                                        \
    SKEIN_MIX(2, 1, 4, 7, 6, 5, 0, 3, 33, 27, 14, 42)                                                        \
    SKEIN_MIX(4, 1, 6, 3, 0, 5, 2, 7, 17, 49, 36, 39)                                                        \
    SKEIN_MIX(6, 1, 0, 7, 2, 5, 4, 3, 44, 9, 54, 56)                                                         \
    SKEIN_INJECT(s)                                                                                          \
    SKEIN_MIX(0, 1, 2, 3, 4, 5, 6, 7, 39, 30, 34, 24)                                                        \
    SKEIN_MIX(2, 1, 4, 7, 6, 5, 0, 3, 13, 50, 10, 17)                                                        \
    SKEIN_MIX(4, 1, 6, 3, 0, 5, 2, 7, 25, 29, 39, 43)                                                        \
    SKEIN_MIX(6, 1, 0, 7, 2, 5, 4, 3, 8, 35, 56, 22)                                                         \
    SKEIN_INJECT((s) + 1)

// One UBI block: h becomes Threefish-512 of the block, keyed by h with tweak (t0, t1), xor the block.
void ubiBlock(uint64_t h[8], const uint8_t* block, uint64_t t0, uint64_t t1)
{
    // The ninth key word is kSkeinC240 XORed with all eight chain words, which lets the subkey
    // injections index k modulo 9.
    const uint64_t k8 = kSkeinC240 ^ h[0] ^ h[1] ^ h[2] ^ h[3] ^ h[4] ^ h[5] ^ h[6] ^ h[7];
    const uint64_t k[9] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], k8};
    // The third tweak word t0 ^ t1 lets injection s read t[s mod 3] and t[(s + 1) mod 3] directly.
    const uint64_t t[3] = {t0, t1, t0 ^ t1};
    uint64_t w[8];
    for (int i = 0; i < 8; i++)
        w[i] = byteorder::load64le(block + 8 * i);
    // The words are kept in locals so the macros can name them x0..x7 through token pasting.
    uint64_t x0 = w[0], x1 = w[1], x2 = w[2], x3 = w[3], x4 = w[4], x5 = w[5], x6 = w[6], x7 = w[7];
    // Subkey 0, then nine groups of eight rounds that each add subkeys s and s + 1: 72 rounds and
    // subkeys 0..18 in all.
    SKEIN_INJECT(0)
    SKEIN_8ROUNDS(1)
    SKEIN_8ROUNDS(3)
    SKEIN_8ROUNDS(5)
    SKEIN_8ROUNDS(7)
    SKEIN_8ROUNDS(9)
    SKEIN_8ROUNDS(11)
    SKEIN_8ROUNDS(13)
    SKEIN_8ROUNDS(15)
    SKEIN_8ROUNDS(17)
    h[0] = x0 ^ w[0], h[1] = x1 ^ w[1], h[2] = x2 ^ w[2], h[3] = x3 ^ w[3];
    // With the line above, XORs the block's own words into the cipher output; this UBI
    // feed-forward becomes the new chain value.
    h[4] = x4 ^ w[4], h[5] = x5 ^ w[5], h[6] = x6 ^ w[6], h[7] = x7 ^ w[7];
}

#undef SKEIN_8ROUNDS
#undef SKEIN_INJECT
#undef SKEIN_MIX

// Copies the context's eight named chain words into an array for ubiBlock; storeChain writes them
// back.
void loadChain(const Skein512Context& ctx, uint64_t h[8])
{
    h[0] = ctx.h0, h[1] = ctx.h1, h[2] = ctx.h2, h[3] = ctx.h3;
    h[4] = ctx.h4, h[5] = ctx.h5, h[6] = ctx.h6, h[7] = ctx.h7;
}

void storeChain(Skein512Context& ctx, const uint64_t h[8])
{
    ctx.h0 = h[0], ctx.h1 = h[1], ctx.h2 = h[2], ctx.h3 = h[3];
    ctx.h4 = h[4], ctx.h5 = h[5], ctx.h6 = h[6], ctx.h7 = h[7];
}

// Resets the counts but not the buffer bytes; with bufferCount at 0, the old bytes go unused.
void skeinInitWith(Skein512Context& ctx, const uint64_t iv[8])
{
    storeChain(ctx, iv);
    ctx.blockCount = 0;
    ctx.bufferCount = 0;
}

} // namespace

// Data that fits in the free space is only buffered, even when it fills the buffer exactly. A full
// buffer is compressed only when more input arrives, so the last block always waits for the close,
// which marks it final.
void skein512Absorb(Skein512Context& ctx, const void* data, uint32_t length)
{
    auto in = static_cast<const uint8_t*>(data);
    // Written as 64 - bufferCount so that a large length cannot overflow a sum.
    if (length <= 64 - ctx.bufferCount) {
        if (length > 0)
            memcpy(ctx.buffer + ctx.bufferCount, in, length);
        ctx.bufferCount += length;
        return;
    }
    // Example: with 60 bytes buffered and 10 new, 4 bytes fill the buffer; since 6 remain, block 1
    // is compressed with t0 = 64 and the first flag, and 6 bytes stay buffered.
    uint64_t h[8];
    loadChain(ctx, h);
    uint64_t blocks = ctx.blockCount;
    uint32_t count = ctx.bufferCount;
    while (length > 0) {
        if (count == 64) {
            // Only the first message block gets the first flag; t0 counts the bytes processed so
            // far, including this block.
            uint64_t first = blocks == 0 ? kFlagFirst : 0;
            blocks++;
            ubiBlock(h, ctx.buffer, blocks * 64, kTypeMessage | first);
            count = 0;
        }
        uint32_t take = length < 64 - count ? length : 64 - count;
        memcpy(ctx.buffer + count, in, take);
        count += take;
        in += take;
        length -= take;
    }
    storeChain(ctx, h);
    ctx.blockCount = blocks;
    ctx.bufferCount = count;
}

// When n is nonzero, ub carries n message bits in its top bits; the byte kept is those bits, then
// a 1, then zeros. For n = 3 and ub = 0xE5, z is 0x10 and the byte is 0xE0 | 0x10 = 0xF0.
void skein512CloseCore(Skein512Context& ctx, unsigned ub, unsigned n, void* out, uint32_t outLength)
{
    if (n != 0) {
        unsigned z = 0x80u >> n;
        uint8_t last = static_cast<uint8_t>(((ub & -z) | z) & 0xFF);
        skein512Absorb(ctx, &last, 1);
    }
    uint64_t h[8];
    loadChain(ctx, h);
    // Zero-pads the buffer; t0 is the true byte count, so the padding adds no length. An empty
    // message still compresses one zero block with both first and final set.
    memset(ctx.buffer + ctx.bufferCount, 0, 64 - ctx.bufferCount);
    uint64_t t1 = kTypeMessage | kFlagFinal | (ctx.blockCount == 0 ? kFlagFirst : 0) | (n ? kFlagBitPad : 0);
    ubiBlock(h, ctx.buffer, ctx.blockCount * 64 + ctx.bufferCount, t1);

    // The output pass compresses the 8-byte counter 0, padded to a block, with t0 = 8; one output
    // block gives 64 bytes, enough for every size here.
    const uint8_t counter[64] = {};
    ubiBlock(h, counter, 8, kTypeOutput | kFlagFirst | kFlagFinal);
    memcpy(out, h, outLength); // little-endian words, first word first
}

// Zero-pads the buffered tail, clears the block count, and stores in h8 the same parity word that
// ubiBlock computes as k8.
void skein512MidstateCore(Skein512Context& ctx)
{
    memset(ctx.buffer + ctx.bufferCount, 0, 64 - ctx.bufferCount);
    ctx.blockCount = 0;
    ctx.h8 = kSkeinC240 ^ ctx.h0 ^ ctx.h1 ^ ctx.h2 ^ ctx.h3 ^ ctx.h4 ^ ctx.h5 ^ ctx.h6 ^ ctx.h7;
}

void skein512Midstate(Skein512Context& ctx)
{
    skein512MidstateCore(ctx);
}

// Each size gets Init, Update, AddBitsAndClose and Close, all on the same 512-bit state; the sizes
// differ only in IV and output length (bits / 8 bytes). The context is re-initialised after each
// digest, so it can hash the next message at once.
#define SKEIN_SIZE(bits, iv)                                                                                 \
    void skein##bits##Init(Skein512Context& ctx)                                                             \
    {                                                                                                        \
        skeinInitWith(ctx, iv);                                                                              \
    }                                                                                                        \
    void skein##bits##Update(Skein512Context& ctx, const void* data, uint32_t length)                        \
    {                                                                                                        \
        skein512Absorb(ctx, data, length);                                                                   \
    }                                                                                                        \
    void skein##bits##AddBitsAndClose(Skein512Context& ctx, unsigned ub, unsigned n, void* out)              \
    {                                                                                                        \
        skein512CloseCore(ctx, ub, n, out, (bits) / 8);                                                      \
        skein##bits##Init(ctx);                                                                              \
    }                                                                                                        \
    void skein##bits##Close(Skein512Context& ctx, void* out)                                                 \
    {                                                                                                        \
        skein##bits##AddBitsAndClose(ctx, 0, 0, out);                                                        \
    }

SKEIN_SIZE(224, kSkeinIv224)
SKEIN_SIZE(256, kSkeinIv256)
SKEIN_SIZE(384, kSkeinIv384)
SKEIN_SIZE(512, kSkeinIv512)
