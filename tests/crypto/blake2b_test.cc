/*
 * Checks the BLAKE2b context against the vectors file and against extra digest and key lengths. It
 * also checks that blake2bInit refuses bad lengths with -1 and leaves the context unchanged. Each
 * hash runs init, update and final on one context; the first test splits messages at random with
 * feedInPieces.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/blake2b.h"
#include "katfile.h"

namespace {

// Unkeyed and keyed BLAKE2b-512 and BLAKE2b-256, streamed in random pieces.
TEST(Blake2b, KnownAnswers)
{
    // A fixed seed gives the same split points on every run.
    std::mt19937 rng(3);
    for (const auto& kat : loadKats("blake2.jsonl", "blake2b")) {
        Blake2bContext ctx;
        ASSERT_EQ(blake2bInit(ctx, kat.dk, kat.key.data(), uint32_t(kat.key.size())), 0);
        feedInPieces(rng, kat.msg.data(), kat.msg.size(),
                     [&](const uint8_t* p, size_t len) { blake2bUpdate(ctx, p, uint32_t(len)); });
        uint8_t out[64];
        blake2bFinal(ctx, out);
        // Only the first dk bytes are compared, since out has room for up to 64.
        ASSERT_EQ(toHex(out, kat.dk), toHex(kat.md))
            << kat.bits << " dk " << kat.dk << " key " << kat.key.size();
    }
}

// Digest and key lengths the vectors file lacks, against Python's hashlib.blake2b(msg, digest_size, key),
// where msg is the len bytes 7i + 3.
TEST(Blake2b, OtherLengths)
{
    struct Case
    {
        uint32_t digest;
        const char* key;
        size_t len;
        const char* want;
    } cases[] = {
        {1, "", 0, "2e"},
        {20, "", 80, "7ae6a66aa5060d28398f348bf07fc3c69e95ecc5"},
        {48, "a0", 128,
         "f9d7353b9604eda719678a2a266302c3656dbc726eaab6d45c8fc0275a9de0717079114b068dc2b4a3527512f6bcc2f8"},
        {63,
         "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d"
         "1d2d3d4d5d6d7d8d9dadbdcddde",
         129,
         "a7df07812239a3660bcd2a9e8db46cf34289606d1458849bd5795e47299ecc063278a87d0e1b0be96dee1d819742d7d0e86"
         "201bcfe44e04d2f4e711c228605"},
        {64,
         "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d"
         "1d2d3d4d5d6d7d8d9dadbdcdddedf",
         0,
         "983523fc9d0cc9c6f8c3a5e2345cd2c9942fce20f5d56b6edefe017e456b7c73692af6c8b28d5a376a8c3586aa0a89a8d53"
         "85ed63eb85ad500c4ba75901fd4c1"},
        {33, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0", 300,
         "fbbd0c72a3567be71276c4887e85cad8a9fb363b41a207450924943e7d21f99d45"},
        {64, "", 256,
         "91019c558584980249ca43eceed27e19f1c3c24161b93eed1eee2a6a774f60bf8a81b43750870bee1698feac9c5336ae4d5"
         "c842e7ead159bf3916387e8ded9ae"},
    };
    for (const auto& c : cases) {
        const Bytes key = fromHex(c.key);
        Bytes msg(c.len);
        // The byte value wraps modulo 256: i = 40 gives 283, stored as 27.
        for (size_t i = 0; i < c.len; ++i)
            msg[i] = uint8_t(7 * i + 3);
        Blake2bContext ctx;
        // The whole message goes in one update here, unlike the pieced first test.
        ASSERT_EQ(blake2bInit(ctx, c.digest, key.data(), uint32_t(key.size())), 0);
        blake2bUpdate(ctx, msg.data(), uint32_t(msg.size()));
        uint8_t out[64];
        blake2bFinal(ctx, out);
        EXPECT_EQ(toHex(out, c.digest), c.want);
    }
}

TEST(Blake2b, BadLengthsAreRefusedWithoutTouchingTheContext)
{
    const uint8_t key[65] = {};
    Blake2bContext ctx, before;
    // Filling with 0x5A makes any write by a refused init show in the byte comparison below.
    std::memset(&ctx, 0x5A, sizeof ctx);
    before = ctx;
    // Refused in turn: digest length 0, digest length 65, a 65-byte key, and a null key with a
    // non-zero length.
    EXPECT_EQ(blake2bInit(ctx, 0, nullptr, 0), -1);
    EXPECT_EQ(blake2bInit(ctx, 65, nullptr, 0), -1);
    EXPECT_EQ(blake2bInit(ctx, 64, key, 65), -1);
    EXPECT_EQ(blake2bInit(ctx, 64, nullptr, 16), -1);
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    // A 64-byte key with a 64-byte digest, the largest of each, is accepted.
    EXPECT_EQ(blake2bInit(ctx, 64, key, 64), 0);
}

} // namespace
