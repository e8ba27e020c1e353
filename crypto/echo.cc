// ECHO: the BIG rounds (two AES rounds per 128-bit word, then word-level ShiftRows and MixColumns).
#include "crypto/echo.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Multiplies by x modulo the AES polynomial: shifts left, and XORs in 0x1B when the top bit falls
// out, so gfDouble(0x80) is 0x1B.
constexpr uint8_t gfDouble(uint8_t x)
{
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0));
}

// Shift-and-add product: for each set bit of b, from the lowest, the current multiple of a is
// XORed in, and a doubles at every step.
constexpr uint8_t gfMul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    for (; b; b >>= 1, a = gfDouble(a))
        if (b & 1)
            r ^= a;
    return r;
}

// The FIPS 197 S-box: the inverse in GF(2^8), then the affine map. The inverse comes from powers of
// the generator 3 and their logarithms, a few thousand steps that every compiler evaluates at once.
constexpr std::array<uint8_t, 256> makeSbox()
{
    std::array<uint8_t, 255> power{};
    std::array<uint8_t, 256> log{};
    uint8_t p = 1;
    // power[i] is 3 to the i and log is its inverse; 3 generates all 255 nonzero elements, so
    // every nonzero byte gets a log.
    for (int i = 0; i < 255; i++, p = gfMul(p, 3)) {
        power[i] = p;
        log[p] = uint8_t(i);
    }
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++) {
        // The inverse is 3 to the 255 - log x. The % 255 maps x = 1 (log 0) back to power[0] = 1,
        // and 0 is given the inverse 0.
        uint8_t inv = x ? power[(255 - log[x]) % 255] : 0;
        uint8_t b = inv, r = 0x63;
        // XORs the inverse and its left rotations by one to four bits into 0x63; for x = 0 only
        // 0x63 remains.
        for (int i = 0; i < 5; i++, b = uint8_t((b << 1) | (b >> 7)))
            r ^= b;
        s[x] = r;
    }
    return s;
}

// SubBytes and MixColumns of one state byte per row: table t holds its column contribution
// rotated to row t.
constexpr std::array<std::array<uint32_t, 256>, 4> makeTables()
{
    constexpr auto sbox = makeSbox();
    // Spot checks of the generated table, so an error in the derivation fails the build.
    static_assert(sbox[0] == 0x63 && sbox[1] == 0x7C && sbox[0x53] == 0xED && sbox[0xFF] == 0x16);
    std::array<std::array<uint32_t, 256>, 4> t{};
    for (int x = 0; x < 256; x++) {
        uint8_t s = sbox[x];
        // A row-0 byte adds 2s to row 0, s to rows 1 and 2 and 3s to row 3. Rotating by 8r gives
        // (3s, 2s, s, s) for a row-1 byte, and so on.
        uint32_t col =
            uint32_t(gfDouble(s)) | uint32_t(s) << 8 | uint32_t(s) << 16 | uint32_t(gfMul(s, 3)) << 24;
        for (int r = 0; r < 4; r++)
            t[r][x] = std::rotl(col, 8 * r);
    }
    return t;
}

constexpr auto kAes = makeTables();

using Word = uint32_t[4]; // one 128-bit word: four AES state columns, row r in bits 8r..8r+7

// One AES round (SubBytes, ShiftRows, MixColumns, AddRoundKey) on w.
inline void aesRound(Word& w, const uint32_t key[4])
{
    uint32_t y[4];
    // Output column c takes row r from input column c + r, which is ShiftRows. The four lookups
    // sum SubBytes and MixColumns before the key word is XORed in, and the results go to y because
    // later columns still read w.
    for (int c = 0; c < 4; c++)
        y[c] = kAes[0][w[c] & 0xFF] ^ kAes[1][(w[(c + 1) & 3] >> 8) & 0xFF] ^
               kAes[2][(w[(c + 2) & 3] >> 16) & 0xFF] ^ kAes[3][w[(c + 3) & 3] >> 24] ^ key[c];
    memcpy(w, y, sizeof y);
}

inline uint32_t packedDouble(uint32_t v)
{
    // Doubles four packed bytes at once: the mask keeps shifted bits inside their byte, and each
    // top bit becomes its own 0x1B, so 0x80000001 gives 0x1B000002.
    return ((v & 0x7F7F7F7FU) << 1) ^ (((v >> 7) & 0x01010101U) * 0x1B);
}

void addToCounter(uint32_t c[4], uint32_t add)
{
    // Carries upward through the 128-bit counter and stops as soon as no carry is left.
    for (int i = 0; i < 4 && add; i++) {
        uint64_t s = uint64_t(c[i]) + add;
        c[i] = uint32_t(s);
        add = uint32_t(s >> 32);
    }
}

// The 128-bit counter plus one, low word first.
inline void incrementCounter(uint32_t c[4])
{
    for (int i = 0; i < 4 && ++c[i] == 0; i++) {
    }
}

// The BIG rounds over 16 words: the chaining words, then the message block.
template <int chainWords, int rounds> void compressPortable(EchoContext& ctx)
{
    constexpr uint32_t salt[4] = {};
    Word w[16];
    // The state holds chainWords chaining words of 16 bytes, then the rest of the 16 words from
    // the block: 4 + 12 in the small form and 8 + 8 in the big form.
    memcpy(w, ctx.chain, 16 * chainWords);
    memcpy(w + chainWords, ctx.buffer, 16 * (16 - chainWords));
    Word m[16 - chainWords];
    // The message words are kept for the feed-forward in BIG.Final.
    memcpy(m, ctx.buffer, sizeof m);
    uint32_t k[4];
    // The round key starts as a copy of the counter; a compression never changes ctx.counter.
    memcpy(k, ctx.counter, sizeof k);

    for (int r = 0; r < rounds; r++) {
        for (auto& word : w) { // BIG.SubWords
            aesRound(word, k);
            aesRound(word, salt);
            // The key rises by one for each word, 16 per round, so no two words of a compression
            // share a key.
            incrementCounter(k);
        }
        // BIG.ShiftRows (row q of the 4 x 4 word matrix turns left by q, so column c takes row q from
        // column c + q) folded into BIG.MixColumns, byte position by byte position.
        Word t[16];
        memcpy(t, w, sizeof t);
        for (int c = 0; c < 4; c++) {
            const uint32_t* q0 = t[4 * c];
            const uint32_t* q1 = t[4 * ((c + 1) & 3) + 1];
            const uint32_t* q2 = t[4 * ((c + 2) & 3) + 2];
            const uint32_t* q3 = t[4 * ((c + 3) & 3) + 3];
            for (int i = 0; i < 4; i++) {
                // MixColumns on four packed byte lanes: 2 a0 ^ 3 a1 ^ a2 ^ a3 is rewritten as 2
                // (a0 ^ a1) ^ all ^ a0, and the other rows follow in turn.
                uint32_t a0 = q0[i], a1 = q1[i], a2 = q2[i], a3 = q3[i];
                uint32_t all = a0 ^ a1 ^ a2 ^ a3;
                w[4 * c][i] = packedDouble(a0 ^ a1) ^ all ^ a0;
                w[4 * c + 1][i] = packedDouble(a1 ^ a2) ^ all ^ a1;
                w[4 * c + 2][i] = packedDouble(a2 ^ a3) ^ all ^ a2;
                w[4 * c + 3][i] = packedDouble(a3 ^ a0) ^ all ^ a3;
            }
        }
    }
    for (int i = 0; i < chainWords; i++) // BIG.Final
        for (int j = 0; j < 4; j++) {
            uint32_t v = 0;
            // Chaining word i takes in every message and state word whose index is i modulo
            // chainWords; in the small form these are m[i], m[i + 4], m[i + 8] and w[i], w[i + 4],
            // w[i + 8], w[i + 12].
            for (int k2 = i; k2 < 16 - chainWords; k2 += chainWords)
                v ^= m[k2][j];
            for (int k2 = i; k2 < 16; k2 += chainWords)
                v ^= w[k2][j];
            ctx.chain[i][j] ^= v;
        }
}

#if defined(__x86_64__) || defined(__i386__)
#define ECHO_AESNI 1
#define AESNI __attribute__((target("aes,sse4.1")))

// GF(2^8) doubling of all 16 bytes.
AESNI inline __m128i doubled(__m128i v)
{
    __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128()); // bytes whose top bit is set
    // Adding v to itself shifts each byte left without carrying into the next, and the mask adds
    // 0x1B only where a top bit fell out.
    return _mm_xor_si128(_mm_add_epi8(v, v), _mm_and_si128(high, _mm_set1_epi8(0x1B)));
}

// The same rounds with the CPU's AES instructions: a 128-bit ECHO word is exactly one AES state.
template <int chainWords, int rounds> AESNI void compressAesNi(EchoContext& ctx)
{
    __m128i w[16];
    for (int i = 0; i < chainWords; i++)
        w[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx.chain[i]));
    for (int i = chainWords; i < 16; i++)
        w[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx.buffer + 16 * (i - chainWords)));
    // The counter is held as two local halves, built from ctx.counter low word first.
    uint64_t lo = uint64_t(ctx.counter[1]) << 32 | ctx.counter[0];
    uint64_t hi = uint64_t(ctx.counter[3]) << 32 | ctx.counter[2];
    const __m128i zero = _mm_setzero_si128();

    for (int r = 0; r < rounds; r++) {
        for (auto& word : w) { // BIG.SubWords
            // aesenc performs the same round as aesRound. _mm_set_epi64x takes the high half
            // first, so lo lands in the low 64 bits.
            word = _mm_aesenc_si128(_mm_aesenc_si128(word, _mm_set_epi64x(int64_t(hi), int64_t(lo))), zero);
            if (++lo == 0)
                ++hi;
        }
        // BIG.ShiftRows folded into BIG.MixColumns, as in the portable form.
        __m128i t[16];
        for (int i = 0; i < 16; i++)
            t[i] = w[i];
        for (int c = 0; c < 4; c++) {
            __m128i a0 = t[4 * c], a1 = t[4 * ((c + 1) & 3) + 1];
            __m128i a2 = t[4 * ((c + 2) & 3) + 2], a3 = t[4 * ((c + 3) & 3) + 3];
            __m128i all = _mm_xor_si128(_mm_xor_si128(a0, a1), _mm_xor_si128(a2, a3));
            w[4 * c] = _mm_xor_si128(doubled(_mm_xor_si128(a0, a1)), _mm_xor_si128(all, a0));
            w[4 * c + 1] = _mm_xor_si128(doubled(_mm_xor_si128(a1, a2)), _mm_xor_si128(all, a1));
            w[4 * c + 2] = _mm_xor_si128(doubled(_mm_xor_si128(a2, a3)), _mm_xor_si128(all, a2));
            w[4 * c + 3] = _mm_xor_si128(doubled(_mm_xor_si128(a3, a0)), _mm_xor_si128(all, a3));
        }
    }
    for (int i = 0; i < chainWords; i++) { // BIG.Final
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx.chain[i]));
        for (int k2 = i; k2 < 16 - chainWords; k2 += chainWords)
            v = _mm_xor_si128(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx.buffer + 16 * k2)));
        for (int k2 = i; k2 < 16; k2 += chainWords)
            v = _mm_xor_si128(v, w[k2]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ctx.chain[i]), v);
    }
}

// CPUID leaf 1: AES-NI in ECX bit 25, SSE4.1 in bit 19.
bool haveAesNi()
{
    // Computed on the first call and cached for later ones; a failed CPUID query counts as having
    // no AES-NI.
    static const bool have = [] {
        unsigned a, b, c, d;
        return __get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 25)) && (c & (1u << 19));
    }();
    return have;
}
#endif

template <int chainWords, int rounds> void compress(EchoContext& ctx)
{
#ifdef ECHO_AESNI
    if (haveAesNi())
        return compressAesNi<chainWords, rounds>(ctx);
#endif
    compressPortable<chainWords, rounds>(ctx);
}

void echoInitWith(EchoContext& ctx, uint32_t bits)
{
    // Each chaining word starts with the digest size in bits in its low 32-bit value and zeros
    // above it; the buffer bytes are not cleared.
    for (auto& word : ctx.chain) {
        word[0] = bits;
        word[1] = word[2] = word[3] = 0;
    }
    memset(ctx.counter, 0, sizeof ctx.counter);
    ctx.count = 0;
}

void echoAbsorb(EchoContext& ctx, const uint8_t* in, uint32_t length, uint32_t blockSize,
            void (*block)(EchoContext&))
{
    while (length > 0) {
        // Takes as much as fills the block, so a zero length does nothing.
        uint32_t take = length < blockSize - ctx.count ? length : blockSize - ctx.count;
        memcpy(ctx.buffer + ctx.count, in, take);
        ctx.count += take;
        in += take;
        length -= take;
        if (ctx.count == blockSize) {
            // The counter rises before compressing, so the block's key includes its own bits.
            addToCounter(ctx.counter, blockSize * 8);
            block(ctx);
            ctx.count = 0;
        }
    }
}

void close(EchoContext& ctx, unsigned ub, unsigned n, void* out, unsigned words, uint32_t blockSize,
           void (*block)(EchoContext&))
{
    // elen counts the message bits in the last, partial block. total then holds the bit length of
    // the whole message and is saved before the counter may be cleared.
    uint32_t elen = ctx.count * 8 + n;
    addToCounter(ctx.counter, elen);
    uint8_t total[16];
    memcpy(total, ctx.counter, 16);
    if (elen == 0) // a block of padding only carries no message bits: its key starts at zero
        memset(ctx.counter, 0, sizeof ctx.counter);

    unsigned z = 0x80u >> n;
    // Keeps the n top bits of ub and sets the bit after them, so for n = 0 the byte is 0x80.
    ctx.buffer[ctx.count] = static_cast<uint8_t>((ub & -z) | z);
    memset(ctx.buffer + ctx.count + 1, 0, blockSize - ctx.count - 1);
    // The last 18 bytes hold the digest size (2 bytes) and the total length (16 bytes). If the pad
    // byte reaches into them, this block is compressed, and a zero block under a zero counter
    // carries them instead; in the small form this happens from count = 174.
    if (ctx.count + 1 > blockSize - 18) {
        block(ctx);
        memset(ctx.counter, 0, sizeof ctx.counter);
        memset(ctx.buffer, 0, blockSize);
    }
    uint32_t bits = words * 32;
    // The digest size in bits, low byte first: 256 gives 0x00, then 0x01.
    ctx.buffer[blockSize - 18] = static_cast<uint8_t>(bits);
    ctx.buffer[blockSize - 17] = static_cast<uint8_t>(bits >> 8);
    memcpy(ctx.buffer + blockSize - 16, total, 16);
    block(ctx);
    // Copies out the first 4 * words bytes of chain in memory order.
    memcpy(out, ctx.chain, 4 * words);
}

} // namespace

void echoCompressSmall(EchoContext& ctx)
{
    compress<4, 8>(ctx);
}

void echoCompressBig(EchoContext& ctx)
{
    compress<8, 10>(ctx);
}

void echoCompressSmallPortable(EchoContext& ctx)
{
    compressPortable<4, 8>(ctx);
}

void echoCompressBigPortable(EchoContext& ctx)
{
    compressPortable<8, 10>(ctx);
}

void echoSmallAbsorb(EchoContext& ctx, const void* data, uint32_t length)
{
    // 192-byte blocks for the small form and 128-byte blocks for the big form.
    echoAbsorb(ctx, static_cast<const uint8_t*>(data), length, 192, echoCompressSmall);
}

void echoBigAbsorb(EchoContext& ctx, const void* data, uint32_t length)
{
    echoAbsorb(ctx, static_cast<const uint8_t*>(data), length, 128, echoCompressBig);
}

void echoSmallClose(EchoContext& ctx, unsigned ub, unsigned n, void* out, unsigned words)
{
    close(ctx, ub, n, out, words, 192, echoCompressSmall);
    // words * 32 restores the same digest size in bits.
    echoInitWith(ctx, words * 32);
}

void echoBigClose(EchoContext& ctx, unsigned ub, unsigned n, void* out, unsigned words)
{
    close(ctx, ub, n, out, words, 128, echoCompressBig);
    echoInitWith(ctx, words * 32);
}

// Defines the four public functions for one digest size. Update ignores the size, and the close
// passes bits / 32 words, 7 for 224 up to 16 for 512.
#define ECHO_SIZE(bits, form)                                                                                \
    void echo##bits##Init(EchoContext& ctx)                                                                  \
    {                                                                                                        \
        echoInitWith(ctx, bits);                                                                             \
    }                                                                                                        \
    void echo##bits##Update(EchoContext& ctx, const void* data, uint32_t length)                             \
    {                                                                                                        \
        echo##form##Absorb(ctx, data, length);                                                               \
    }                                                                                                        \
    void echo##bits##AddBitsAndClose(EchoContext& ctx, unsigned ub, unsigned n, void* out)                   \
    {                                                                                                        \
        echo##form##Close(ctx, ub, n, out, (bits) / 32);                                                     \
    }                                                                                                        \
    void echo##bits##Close(EchoContext& ctx, void* out)                                                      \
    {                                                                                                        \
        echo##form##Close(ctx, 0, 0, out, (bits) / 32);                                                      \
    }

ECHO_SIZE(224, Small)
ECHO_SIZE(256, Small)
ECHO_SIZE(384, Big)
ECHO_SIZE(512, Big)
