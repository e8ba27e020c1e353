// JH: the compression F8 over the bit-sliced bijection E8.
#include "crypto/jh.h"

#include <cstring>

namespace {

// H(0) of each size: F8 of an all-zero block into a state that begins with the size in bits.
constexpr uint8_t kJhIv224[128] = {
    0x2d, 0xfe, 0xdd, 0x62, 0xf9, 0x9a, 0x98, 0xac, 0xae, 0x7c, 0xac, 0xd6, 0x19, 0xd6, 0x34, 0xe7,
    0xa4, 0x83, 0x10, 0x05, 0xbc, 0x30, 0x12, 0x16, 0xb8, 0x60, 0x38, 0xc6, 0xc9, 0x66, 0x14, 0x94,
    0x66, 0xd9, 0x89, 0x9f, 0x25, 0x80, 0x70, 0x6f, 0xce, 0x9e, 0xa3, 0x1b, 0x1d, 0x9b, 0x1a, 0xdc,
    0x11, 0xe8, 0x32, 0x5f, 0x7b, 0x36, 0x6e, 0x10, 0xf9, 0x94, 0x85, 0x7f, 0x02, 0xfa, 0x06, 0xc1,
    0x1b, 0x4f, 0x1b, 0x5c, 0xd8, 0xc8, 0x40, 0xb3, 0x97, 0xf6, 0xa1, 0x7f, 0x6e, 0x73, 0x80, 0x99,
    0xdc, 0xdf, 0x93, 0xa5, 0xad, 0xea, 0xa3, 0xd3, 0xa4, 0x31, 0xe8, 0xde, 0xc9, 0x53, 0x9a, 0x68,
    0x22, 0xb4, 0xa9, 0x8a, 0xec, 0x86, 0xa1, 0xe4, 0xd5, 0x74, 0xac, 0x95, 0x9c, 0xe5, 0x6c, 0xf0,
    0x15, 0x96, 0x0d, 0xea, 0xb5, 0xab, 0x2b, 0xbf, 0x96, 0x11, 0xdc, 0xf0, 0xdd, 0x64, 0xea, 0x6e,
};
// The JH-256 initial value, loaded by jh256Init and again at the end of every jh256 close.
constexpr uint8_t kJhIv256[128] = {
    0xeb, 0x98, 0xa3, 0x41, 0x2c, 0x20, 0xd3, 0xeb, 0x92, 0xcd, 0xbe, 0x7b, 0x9c, 0xb2, 0x45, 0xc1,
    0x1c, 0x93, 0x51, 0x91, 0x60, 0xd4, 0xc7, 0xfa, 0x26, 0x00, 0x82, 0xd6, 0x7e, 0x50, 0x8a, 0x03,
    0xa4, 0x23, 0x9e, 0x26, 0x77, 0x26, 0xb9, 0x45, 0xe0, 0xfb, 0x1a, 0x48, 0xd4, 0x1a, 0x94, 0x77,
    0xcd, 0xb5, 0xab, 0x26, 0x02, 0x6b, 0x17, 0x7a, 0x56, 0xf0, 0x24, 0x42, 0x0f, 0xff, 0x2f, 0xa8,
    0x71, 0xa3, 0x96, 0x89, 0x7f, 0x2e, 0x4d, 0x75, 0x1d, 0x14, 0x49, 0x08, 0xf7, 0x7d, 0xe2, 0x62,
    0x27, 0x76, 0x95, 0xf7, 0x76, 0x24, 0x8f, 0x94, 0x87, 0xd5, 0xb6, 0x57, 0x47, 0x80, 0x29, 0x6c,
    0x5c, 0x5e, 0x27, 0x2d, 0xac, 0x8e, 0x0d, 0x6c, 0x51, 0x84, 0x50, 0xc6, 0x57, 0x05, 0x7a, 0x0f,
    0x7b, 0xe4, 0xd3, 0x67, 0x70, 0x24, 0x12, 0xea, 0x89, 0xe3, 0xab, 0x13, 0xd3, 0x1c, 0xd7, 0x69,
};
// The JH-384 initial value, loaded by jh384Init and by each jh384 close.
constexpr uint8_t kJhIv384[128] = {
    0x48, 0x1e, 0x3b, 0xc6, 0xd8, 0x13, 0x39, 0x8a, 0x6d, 0x3b, 0x5e, 0x89, 0x4a, 0xde, 0x87, 0x9b,
    0x63, 0xfa, 0xea, 0x68, 0xd4, 0x80, 0xad, 0x2e, 0x33, 0x2c, 0xcb, 0x21, 0x48, 0x0f, 0x82, 0x67,
    0x98, 0xae, 0xc8, 0x4d, 0x90, 0x82, 0xb9, 0x28, 0xd4, 0x55, 0xea, 0x30, 0x41, 0x11, 0x42, 0x49,
    0x36, 0xf5, 0x55, 0xb2, 0x92, 0x48, 0x47, 0xec, 0xc7, 0x25, 0x0a, 0x93, 0xba, 0xf4, 0x3c, 0xe1,
    0x56, 0x9b, 0x7f, 0x8a, 0x27, 0xdb, 0x45, 0x4c, 0x9e, 0xfc, 0xbd, 0x49, 0x63, 0x97, 0xaf, 0x0e,
    0x58, 0x9f, 0xc2, 0x7d, 0x26, 0xaa, 0x80, 0xcd, 0x80, 0xc0, 0x8b, 0x8c, 0x9d, 0xeb, 0x2e, 0xda,
    0x8a, 0x79, 0x81, 0xe8, 0xf8, 0xd5, 0x37, 0x3a, 0xf4, 0x39, 0x67, 0xad, 0xdd, 0xd1, 0x7a, 0x71,
    0xa9, 0xb4, 0xd3, 0xbd, 0xa4, 0x75, 0xd3, 0x94, 0x97, 0x6c, 0x3f, 0xba, 0x98, 0x42, 0x73, 0x7f,
};
// The JH-512 initial value, which tribusHash starts from and which every jh512 close restores.
constexpr uint8_t kJhIv512[128] = {
    0x6f, 0xd1, 0x4b, 0x96, 0x3e, 0x00, 0xaa, 0x17, 0x63, 0x6a, 0x2e, 0x05, 0x7a, 0x15, 0xd5, 0x43,
    0x8a, 0x22, 0x5e, 0x8d, 0x0c, 0x97, 0xef, 0x0b, 0xe9, 0x34, 0x12, 0x59, 0xf2, 0xb3, 0xc3, 0x61,
    0x89, 0x1d, 0xa0, 0xc1, 0x53, 0x6f, 0x80, 0x1e, 0x2a, 0xa9, 0x05, 0x6b, 0xea, 0x2b, 0x6d, 0x80,
    0x58, 0x8e, 0xcc, 0xdb, 0x20, 0x75, 0xba, 0xa6, 0xa9, 0x0f, 0x3a, 0x76, 0xba, 0xf8, 0x3b, 0xf7,
    0x01, 0x69, 0xe6, 0x05, 0x41, 0xe3, 0x4a, 0x69, 0x46, 0xb5, 0x8a, 0x8e, 0x2e, 0x6f, 0xe6, 0x5a,
    0x10, 0x47, 0xa7, 0xd0, 0xc1, 0x84, 0x3c, 0x24, 0x3b, 0x6e, 0x71, 0xb1, 0x2d, 0x5a, 0xc1, 0x99,
    0xcf, 0x57, 0xf6, 0xec, 0x9d, 0xb1, 0xf8, 0x56, 0xa7, 0x06, 0x88, 0x7c, 0x57, 0x16, 0xb1, 0x56,
    0xe3, 0xc2, 0xfc, 0xdf, 0xe6, 0x85, 0x17, 0xfb, 0x54, 0x5a, 0x46, 0x78, 0xcc, 0x8c, 0xdd, 0x4b,
};

// The round constants of E8 in the bit-sliced layout: for each round the constants of the even
// 4-bit elements (two words) and of the odd ones (two words).
constexpr uint64_t kJhRoundConstants[42][4] = {
    {0x67f815dfa2ded572ULL, 0x571523b70a15847bULL, 0xf6875a4d90d6ab81ULL, 0x402bd1c3c54f9f4eULL},
    {0x9cfa455ce03a98eaULL, 0x9a99b26699d2c503ULL, 0x8a53bbf2b4960266ULL, 0x31a2db881a1456b5ULL},
    {0xdb0e199a5c5aa303ULL, 0x1044c1870ab23f40ULL, 0x1d959e848019051cULL, 0xdccde75eadeb336fULL},
    {0x416bbf029213ba10ULL, 0xd027bbf7156578dcULL, 0x5078aa3739812c0aULL, 0xd3910041d2bf1a3fULL},
    {0x907eccf60d5a2d42ULL, 0xce97c0929c9f62ddULL, 0xac442bc70ba75c18ULL, 0x23fcc663d665dfd1ULL},
    {0x1ab8e09e036c6e97ULL, 0xa8ec6c447e450521ULL, 0xfa618e5dbb03f1eeULL, 0x97818394b29796fdULL},
    {0x2f3003db37858e4aULL, 0x956a9ffb2d8d672aULL, 0x6c69b8f88173fe8aULL, 0x14427fc04672c78aULL},
    {0xc45ec7bd8f15f4c5ULL, 0x80bb118fa76f4475ULL, 0xbc88e4aeb775de52ULL, 0xf4a3a6981e00b882ULL},
    {0x1563a3a9338ff48eULL, 0x89f9b7d524565faaULL, 0xfde05a7c20edf1b6ULL, 0x362c42065ae9ca36ULL},
    {0x3d98fe4e433529ceULL, 0xa74b9a7374f93a53ULL, 0x86814e6f591ff5d0ULL, 0x9f5ad8af81ad9d0eULL},
    {0x6a6234ee670605a7ULL, 0x2717b96ebe280b8bULL, 0x3f1080c626077447ULL, 0x7b487ec66f7ea0e0ULL},
    {0xc0a4f84aa50a550dULL, 0x9ef18e979fe7e391ULL, 0xd48d605081727686ULL, 0x62b0e5f3415a9e7eULL},
    {0x7a205440ec1f9ffcULL, 0x84c9f4ce001ae4e3ULL, 0xd895fa9df594d74fULL, 0xa554c324117e2e55ULL},
    {0x286efebd2872df5bULL, 0xb2c4a50fe27ff578ULL, 0x2ed349eeef7c8905ULL, 0x7f5928eb85937e44ULL},
    {0x4a3124b337695f70ULL, 0x65e4d61df128865eULL, 0xe720b95104771bc7ULL, 0x8a87d423e843fe74ULL},
    {0xf2947692a3e8297dULL, 0xc1d9309b097acbddULL, 0xe01bdc5bfb301b1dULL, 0xbf829cf24f4924daULL},
    {0xffbf70b431bae7a4ULL, 0x48bcf8de0544320dULL, 0x39d3bb5332fcae3bULL, 0xa08b29e0c1c39f45ULL},
    {0x0f09aef7fd05c9e5ULL, 0x34f1904212347094ULL, 0x95ed44e301b771a2ULL, 0x4a982f4f368e3be9ULL},
    {0x15f66ca0631d4088ULL, 0xffaf52874b44c147ULL, 0x30c60ae2f14abb7eULL, 0xe68c6eccc5b67046ULL},
    {0x00ca4fbd56a4d5a4ULL, 0xae183ec84b849ddaULL, 0xadd1643045ce5773ULL, 0x67255c1468cea6e8ULL},
    {0x16e10ecbf28cdaa3ULL, 0x9a99949a5806e933ULL, 0x7b846fc220b2601fULL, 0x1885d1a07facced1ULL},
    {0xd319dd8da15b5932ULL, 0x46b4a5aac01c9a50ULL, 0xba6b04e467633d9fULL, 0x7eee560bab19caf6ULL},
    {0x742128a9ea79b11fULL, 0xee51363b35f7bde9ULL, 0x76d350755aac571dULL, 0x01707da3fec2463aULL},
    {0x42d8a498afc135f7ULL, 0x79676b9e20eced78ULL, 0xa8db3aea15638341ULL, 0x832c83324d3bc3faULL},
    {0xf347271c1f3b40a7ULL, 0x9a762db734f04059ULL, 0xfd4f21d26c4e3ee7ULL, 0xef5957dc398dfdb8ULL},
    {0xdaeb492b490c9b8dULL, 0x0d70f36849d7a25bULL, 0x84558d7ad0ae3b7dULL, 0x658ef8e4f0e9a5f5ULL},
    {0x533b1036f4a2b8a0ULL, 0x5aec3e759e07a80cULL, 0x4f88e85692946891ULL, 0x4cbcbaf8555cb05bULL},
    {0x7b9487f3993bbbe3ULL, 0x5d1c6b72d6f4da75ULL, 0x6db334dc28acae64ULL, 0x71db28b850a5346cULL},
    {0x2a518d10f2e261f8ULL, 0xfc75dd593364dbe3ULL, 0xa23fce43f1bcac1cULL, 0xb043e8023cd1bb67ULL},
    {0x75a12988ca5b0a33ULL, 0x5c5316b44d19347fULL, 0x1e4d790ec3943b92ULL, 0x3fafeeb6d7757479ULL},
    {0x21391abef7d4a8eaULL, 0x5127234c097ef45cULL, 0xd23c32ba5324a326ULL, 0xadd5a66d4a17a344ULL},
    {0x08c9f2afa63e1db5ULL, 0x563c6b91983d5983ULL, 0x4d608672a17cf84cULL, 0xf6c76e08cc3ee246ULL},
    {0x5e76bcb1b333982fULL, 0x2ae6c4efa566d62bULL, 0x36d4c1bee8b6f406ULL, 0x6321efbc1582ee74ULL},
    {0x69c953f40d4ec1fdULL, 0x26585806c45a7da7ULL, 0x16fae0061614c17eULL, 0x3f9d63283daf907eULL},
    {0x0cd29b00e3f2c9d2ULL, 0x300cd4b730ceaa5fULL, 0x9832e0f216512a74ULL, 0x9af8cee3d830eb0dULL},
    {0x9279f1b57b9ec54bULL, 0xd36886046ee651ffULL, 0x316796e6574d239bULL, 0x05750a17f3a6e6ccULL},
    {0xce6c3213d98176b1ULL, 0x62a205f88452173cULL, 0x47154778b3cb2bf4ULL, 0x486a9323825446ffULL},
    {0x65655e4e0758df38ULL, 0x8e5086fc897cfcf2ULL, 0x86ca0bd0442e7031ULL, 0x4e477830a20940f0ULL},
    {0x8338f7d139eea065ULL, 0xbd3a2ce437e95ef7ULL, 0x6ff8130126b29721ULL, 0xe7de9fefd1ed44a3ULL},
    {0xd992257615dfa08bULL, 0xbe42dc12f6f7853cULL, 0x7eb027ab7ceca7d8ULL, 0xdea83eaada7d8d53ULL},
    {0xd86902bd93ce25aaULL, 0xf908731afd43f65aULL, 0xa5194a17daef5fc0ULL, 0x6a21fd4c33664d97ULL},
    {0x701541db3198b435ULL, 0x9b54cdedbb0f1eeaULL, 0x72409751a163d09aULL, 0xe26f4791bf9d75f6ULL},
};

// The S-box layer of one round, bit-sliced: m0..m3 and m4..m7 are the bit planes of two element groups,
// each element choosing S0 or S1 by its constant bit (c0, c1).
inline void sboxes(uint64_t& m0, uint64_t& m1, uint64_t& m2, uint64_t& m3, uint64_t& m4, uint64_t& m5,
                   uint64_t& m6, uint64_t& m7, uint64_t c0, uint64_t c1)
{
    // Both element groups run the same steps in lockstep, m0..m3 with c0 and m4..m7 with c1, one
    // line for each group. Within a group each step reads planes that earlier steps have changed,
    // so steps of one group keep their order.
    m3 = ~m3;
    m7 = ~m7;
    m0 ^= ~m2 & c0;
    m4 ^= ~m6 & c1;
    // t0 and t1 capture the constant mixed with m0 & m1 at this point, after the first constant
    // step and before m0 changes again, for use in the last steps.
    uint64_t t0 = c0 ^ (m0 & m1);
    uint64_t t1 = c1 ^ (m4 & m5);
    m0 ^= m2 & m3;
    m4 ^= m6 & m7;
    m3 ^= ~m1 & m2;
    m7 ^= ~m5 & m6;
    m1 ^= m0 & m2;
    m5 ^= m4 & m6;
    m2 ^= m0 & ~m3;
    m6 ^= m4 & ~m7;
    m0 ^= m1 | m3;
    m4 ^= m5 | m7;
    m3 ^= m1 & m2;
    m7 ^= m5 & m6;
    // The saved t values finish the S-box: m1 takes t0 & m0 after m0 has its final value, and m2
    // takes t0 alone.
    m1 ^= t0 & m0;
    m5 ^= t1 & m4;
    m2 ^= t0;
    m6 ^= t1;
}

// The linear transformation L (the MDS code over pairs of elements), bit-sliced.
inline void linear(uint64_t& m0, uint64_t& m1, uint64_t& m2, uint64_t& m3, uint64_t& m4, uint64_t& m5,
                   uint64_t& m6, uint64_t& m7)
{
    // The first four steps fold the even group into the odd one and the last four fold the updated
    // odd group back, so the second half must come after the first.
    m4 ^= m1;
    m5 ^= m2;
    m6 ^= m0 ^ m3;
    m7 ^= m0;
    m0 ^= m5;
    m1 ^= m6;
    m2 ^= m4 ^ m7;
    m3 ^= m4;
}

// Exchanges the neighbouring bit groups of width 2^k (k = 0..5) within a word.
template <int k> inline uint64_t swapBits(uint64_t x)
{
    // masks[k] selects the low group of each pair of 2^k-bit groups; with k = 5 the two 32-bit
    // halves are exchanged.
    constexpr uint64_t masks[6] = {0x5555555555555555ULL, 0x3333333333333333ULL, 0x0f0f0f0f0f0f0f0fULL,
                                   0x00ff00ff00ff00ffULL, 0x0000ffff0000ffffULL, 0x00000000ffffffffULL};
    constexpr uint64_t m = masks[k];
    // Moves the selected groups up by 2^k and the rest down. Example, k = 0 and x = 0b0110: (x &
    // mask) << 1 = 0b1000, (x >> 1) & mask = 0b0001, so the result is 0b1001.
    return ((x & m) << (1 << k)) | ((x >> (1 << k)) & m);
}

// One round r: the S-boxes and L on both halves of the bit planes, then the bit permutation, which
// the bit-sliced form spreads over seven rounds as swaps within the odd planes.
template <int k> inline void round(uint64_t x[8][2], int r)
{
    // i selects the low or high 64-bit word of every 128-bit plane. Both words get the same round,
    // each with its own constants, words i and i + 2 of row r.
    for (int i = 0; i < 2; i++) {
        // The even planes go in as the first group and the odd planes as the second, so row word i
        // serves the even elements and word i + 2 the odd ones.
        sboxes(x[0][i], x[2][i], x[4][i], x[6][i], x[1][i], x[3][i], x[5][i], x[7][i], kJhRoundConstants[r][i],
               kJhRoundConstants[r][i + 2]);
        linear(x[0][i], x[2][i], x[4][i], x[6][i], x[1][i], x[3][i], x[5][i], x[7][i]);
        // In rounds 0..5 of every seven, 2^k-bit groups of the odd planes are swapped inside each
        // word; the width is fixed at compile time by the template argument.
        if constexpr (k < 6) {
            for (int j = 1; j < 8; j += 2)
                x[j][i] = swapBits<k>(x[j][i]);
        }
    }
    // Round 6 is the 64-bit step. No wider group fits inside a word, so it exchanges the two words
    // of each odd plane, once, after both halves have been processed.
    if constexpr (k == 6) {
        for (int j = 1; j < 8; j += 2) {
            uint64_t t = x[j][0];
            x[j][0] = x[j][1];
            x[j][1] = t;
        }
    }
}

// E8, the 42-round bijection of the 1024-bit state.
void e8(uint64_t x[8][2])
{
    // Six passes of seven rounds, 42 in all; round r uses swap width r % 7 and row r of the
    // constants, so each row is read once.
    for (int r = 0; r < 42; r += 7) {
        round<0>(x, r);
        round<1>(x, r + 1);
        round<2>(x, r + 2);
        round<3>(x, r + 3);
        round<4>(x, r + 4);
        round<5>(x, r + 5);
        round<6>(x, r + 6);
    }
}

// F8: xor the block into the first half of the state, E8, xor it into the second half.
void jhCompress(uint64_t x[8][2], const uint8_t* block)
{
    // memcpy reads the block as eight 64-bit words in host order, the same order the state words
    // are assumed to have.
    uint64_t m[8];
    memcpy(m, block, 64);
    // m[i] is xored into the i-th 64-bit word of the state, so the block covers state bytes 0..63
    // before E8 and bytes 64..127 after it.
    for (int i = 0; i < 8; i++)
        x[i / 2][i % 2] ^= m[i];
    e8(x);
    for (int i = 0; i < 8; i++)
        x[4 + i / 2][i % 2] ^= m[i];
}

// The buffer is not cleared: with bufferCount at 0 the next absorb writes over it from the start.
void jhInitWith(JhContext& ctx, const uint8_t* iv)
{
    ctx.bufferCount = 0;
    memcpy(ctx.state, iv, 128);
    ctx.blockCount = 0;
}

} // namespace

// Buffers the input and compresses each full 64-byte block, so bufferCount is 0..63 on return.
void jhAbsorb(JhContext& ctx, const void* data, uint32_t length)
{
    auto in = static_cast<const uint8_t*>(data);
    // Input too short to fill the buffer is only copied, which avoids the two 128-byte state
    // copies; input that fills the buffer exactly goes to the loop so the block is compressed at
    // once. A length of 0 returns here with nothing changed.
    if (length < 64 - ctx.bufferCount) {
        if (length > 0)
            memcpy(ctx.buffer + ctx.bufferCount, in, length);
        ctx.bufferCount += length;
        return;
    }
    // The state is processed as 8 x 2 words in a local copy and written back once, after the loop.
    uint64_t x[8][2];
    memcpy(x, ctx.state, 128); // the state bytes are little-endian words on the hosts we run on
    while (length > 0) {
        // take is whichever is smaller: the bytes that complete the buffer, or the bytes left.
        // Every byte passes through the buffer. Example: with bufferCount 60 and length 10, 4
        // bytes complete a block and the last 6 stay buffered.
        uint32_t take = length < 64 - ctx.bufferCount ? length : 64 - ctx.bufferCount;
        memcpy(ctx.buffer + ctx.bufferCount, in, take);
        ctx.bufferCount += take;
        in += take;
        length -= take;
        if (ctx.bufferCount == 64) {
            jhCompress(x, ctx.buffer);
            // Only compressed blocks are counted; the close combines this count with bufferCount
            // to get the bit length.
            ctx.blockCount++;
            ctx.bufferCount = 0;
        }
    }
    memcpy(ctx.state, x, 128);
}

// Builds JH's padding in pad and absorbs it, so the final blocks go through jhAbsorb like message
// data.
void jhCloseCore(JhContext& ctx, unsigned ub, unsigned n, void* out, unsigned words, const uint8_t* iv)
{
    uint8_t pad[128] = {};
    // z is the padding 1 bit placed just below the n extra bits. ub & -z keeps the bits of ub from
    // z upward and | z sets the padding bit. Example: n = 2, ub = 0xC0 gives z = 0x20 and the byte
    // 0xE0; n = 0 gives 0x80.
    unsigned z = 0x80u >> n;
    pad[0] = static_cast<uint8_t>(((ub & -z) | z) & 0xFF);
    // The number of zero bytes after the first pad byte. It is 47 when the message is a whole
    // number of blocks, which gives one 64-byte padding block; otherwise it is 111 - bufferCount,
    // which ends on a block boundary. Example: an 80-byte header leaves bufferCount 16, so 95
    // zeros and a 112-byte pad complete two blocks.
    unsigned zeros = ctx.bufferCount == 0 && n == 0 ? 47 : 111 - ctx.bufferCount;
    // The 128-bit bit length, stored big-endian, is blockCount * 512 + bufferCount * 8 + n, and
    // high holds the bits shifted out of low. Example: the header gives blockCount 1 and low = 512
    // + 128 = 640.
    uint64_t high = ctx.blockCount >> 55;
    uint64_t low = (ctx.blockCount << 9) + ctx.bufferCount * 8ULL + n;
    for (int i = 0; i < 8; i++) {
        pad[1 + zeros + i] = static_cast<uint8_t>(high >> (56 - 8 * i));
        pad[1 + zeros + 8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
    }
    jhAbsorb(ctx, pad, 1 + zeros + 16);
    // The digest is the last 4 * words bytes of the state: bytes 64..127 for JH-512 and 100..127
    // for JH-224.
    memcpy(out, reinterpret_cast<const uint8_t*>(ctx.state) + 128 - 4 * words, 4 * words);
    // Because the context is reset to its own size's value, it can hash again without another
    // Init.
    jhInitWith(ctx, iv);
}

// Each expansion defines the four public functions of one size, passing bits / 32 output words (7,
// 8, 12 or 16) and that size's initial value. Close is AddBitsAndClose with ub and n both 0.
#define JH_SIZE(bits, iv)                                                                                    \
    void jh##bits##Init(JhContext& ctx)                                                                      \
    {                                                                                                        \
        jhInitWith(ctx, iv);                                                                                 \
    }                                                                                                        \
    void jh##bits##Update(JhContext& ctx, const void* data, uint32_t length)                                 \
    {                                                                                                        \
        jhAbsorb(ctx, data, length);                                                                         \
    }                                                                                                        \
    void jh##bits##AddBitsAndClose(JhContext& ctx, unsigned ub, unsigned n, void* out)                       \
    {                                                                                                        \
        jhCloseCore(ctx, ub, n, out, (bits) / 32, iv);                                                       \
    }                                                                                                        \
    void jh##bits##Close(JhContext& ctx, void* out)                                                          \
    {                                                                                                        \
        jhCloseCore(ctx, 0, 0, out, (bits) / 32, iv);                                                        \
    }

// One expansion per size gives the sixteen declared functions.
JH_SIZE(224, kJhIv224)
JH_SIZE(256, kJhIv256)
JH_SIZE(384, kJhIv384)
JH_SIZE(512, kJhIv512)
