#include <gtest/gtest.h>

#include <algorithm>

#include "crypto/keccak.h"
#include "katfile.h"

namespace {

struct Size
{
    const char* fn;
    void (*init)(KeccakContext&);
    void (*update)(KeccakContext&, const void*, size_t);
    void (*close)(KeccakContext&, void*);
    void (*addBitsAndClose)(KeccakContext&, unsigned, unsigned, void*);
    size_t digest;
};

const Size sizes[] = {
    {"keccak224", keccak224Init, keccak224Update, keccak224Close, keccak224AddBitsAndClose, 28},
    {"keccak256", keccak256Init, keccak256Update, keccak256Close, keccak256AddBitsAndClose, 32},
    {"keccak384", keccak384Init, keccak384Update, keccak384Close, keccak384AddBitsAndClose, 48},
    {"keccak512", keccak512Init, keccak512Update, keccak512Close, keccak512AddBitsAndClose, 64},
};

// Every bit length from 0 to 2047 at every size, whole bytes fed in random pieces, partial bytes through the
// close with extra bits. One context serves all messages of a size: each close must leave it initialised.
TEST(Keccak, CompetitionKnownAnswers)
{
    keccakPaddingByte = 0x01;
    std::mt19937 rng(7);
    KeccakContext ctx[4];
    for (int i = 0; i < 4; ++i)
        sizes[i].init(ctx[i]);
    for (const Kat& kat : loadKats("kat-keccak.jsonl")) {
        const int i =
            int(std::find_if(sizes, sizes + 4, [&](const Size& s) { return kat.fn == s.fn; }) - sizes);
        ASSERT_LT(i, 4) << kat.fn;
        const Size& size = sizes[i];
        const unsigned n = kat.bits % 8;
        feedInPieces(rng, kat.msg.data(), kat.bits / 8,
                     [&](const uint8_t* p, size_t len) { size.update(ctx[i], p, len); });
        uint8_t out[64];
        if (n)
            size.addBitsAndClose(ctx[i], kat.msg.back(), n, out);
        else if (kat.bits % 16) // alternate the two forms of a plain close
            size.close(ctx[i], out);
        else
            size.addBitsAndClose(ctx[i], 0xFF, 0, out);
        ASSERT_EQ(toHex(out, size.digest), toHex(kat.md)) << size.fn << " bits " << kat.bits;
    }
}

TEST(Keccak, HeaderDigestIsKeccakEvenAfterSha3d)
{
    for (const auto& kat : loadKats("keccak256hash80.jsonl")) {
        uint8_t out[32], ignored[32];
        sha3dHash(ignored, kat.msg.data(), kat.msg.size());
        keccak256Hash80(out, kat.msg.data());
        ASSERT_EQ(toHex(out, 32), toHex(kat.md));
        EXPECT_EQ(keccakPaddingByte, 0x01u);
    }
}

// sha3d is SHA3-256 twice; the streaming close honours the padding byte that sha3dHash leaves behind.
TEST(Keccak, Sha3dAndThePaddingByte)
{
    std::mt19937 rng(17);
    for (const auto& kat : loadKats("sha3d.jsonl")) {
        uint8_t out[32];
        sha3dHash(out, kat.msg.data(), kat.msg.size());
        ASSERT_EQ(toHex(out, 32), toHex(kat.md)) << kat.bits;
        ASSERT_EQ(keccakPaddingByte, 0x06u);

        KeccakContext ctx;
        keccak256Init(ctx);
        feedInPieces(rng, kat.msg.data(), kat.msg.size(),
                     [&](const uint8_t* p, size_t len) { keccak256Update(ctx, p, len); });
        uint8_t first[32];
        keccak256Close(ctx, first);
        keccak256Update(ctx, first, 32);
        keccak256Close(ctx, out);
        ASSERT_EQ(toHex(out, 32), toHex(kat.md)) << kat.bits;
    }
    keccakPaddingByte = 0x01;
}

} // namespace
