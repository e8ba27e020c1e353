/*
 * Checks the Skein-512 family against known answers and pins down the context layout and close
 * behaviour that the work builder relies on. The midstate test feeds each 80-byte header in two
 * pieces, compresses it to a midstate, and compares the nine state words, the buffered tail and
 * the digest with each line of midstates.jsonl.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "crypto/skein512.h"
#include "katcheck.h"

namespace {

// The work builder reads h0..h7 and h8 as nine consecutive words after the buffer and its count.
static_assert(offsetof(Skein512Context, buffer) == 0);
static_assert(offsetof(Skein512Context, bufferCount) == 64);
static_assert(offsetof(Skein512Context, h0) > offsetof(Skein512Context, bufferCount));
// h0 to h7 are eight 8-byte words, so h8 sitting at h0 plus 64 means the nine words run back to
// back with no padding.
static_assert(offsetof(Skein512Context, h8) == offsetof(Skein512Context, h0) + 64);
static_assert(offsetof(Skein512Context, blockCount) == offsetof(Skein512Context, h8) + 8);

TEST(Skein512, KnownAnswersAtAllSizesInRandomSplits)
{
    const Digest<Skein512Context> members[] = {
        {"skein224", 28, skein224Init, skein224Update, skein224AddBitsAndClose},
        {"skein256", 32, skein256Init, skein256Update, skein256AddBitsAndClose},
        {"skein384", 48, skein384Init, skein384Update, skein384AddBitsAndClose},
        {"skein512", 64, skein512Init, skein512Update, skein512AddBitsAndClose},
    };
    // The count expects 2048 vectors for each of the four members, and the checker stops at its
    // first mismatch, so a low count also shows where checking ended.
    EXPECT_EQ(checkKnownAnswers("skein", members), 4u * 2048);
}

TEST(Skein512, CloseEqualsCloseWithNoExtraBitsAndKeepsTheLastBlock)
{
    uint8_t msg[64];
    for (int i = 0; i < 64; i++)
        msg[i] = uint8_t(i * 7);
    Skein512Context a, b;
    skein512Init(a);
    skein512Update(a, msg, 64);
    EXPECT_EQ(a.bufferCount, 64u); // a full block waits: its final flag is known only at close
    EXPECT_EQ(a.blockCount, 0u);
    b = a;
    uint8_t closed[64], withBits[64];
    skein512Close(a, closed);
    // With a bit count of 0 the 0xFF byte must add nothing, so the digests match only if no stray
    // bits get in.
    skein512AddBitsAndClose(b, 0xFF, 0, withBits);
    EXPECT_EQ(toHex(closed, 64), toHex(withBits, 64));
}

TEST(Skein512, MidstateOfEveryHeaderMatchesTheBoardWords)
{
    for (const auto& v : loadJsonLines("midstates.jsonl")) {
        Bytes header = fromHex(v["header"].get<std::string>());
        Skein512Context ctx;
        skein512Init(ctx);
        skein512Update(ctx, header.data(), 37); // the split must not matter
        skein512Update(ctx, header.data() + 37, 43);
        // This copy is taken before the midstate call, because that call leaves ctx unable to give
        // the right digest.
        Skein512Context closing = ctx;
        skein512Midstate(ctx);

        const auto& words = v["state"]["skein512"];
        const uint64_t got[9] = {ctx.h0, ctx.h1, ctx.h2, ctx.h3, ctx.h4, ctx.h5, ctx.h6, ctx.h7, ctx.h8};
        for (int i = 0; i < 9; i++)
            EXPECT_EQ(got[i], words[i].get<uint64_t>()) << v["header"] << " word " << i;
        // Of the 80 header bytes, 64 are compressed into the words, which leaves 16 buffered.
        EXPECT_EQ(ctx.bufferCount, 16u);
        EXPECT_EQ(ctx.blockCount, 0u);
        // The whole 64-byte buffer is compared, so every byte after the 16 kept ones must be zero.
        uint8_t tail[64] = {};
        memcpy(tail, header.data() + 64, 16);
        EXPECT_EQ(memcmp(ctx.buffer, tail, 64), 0);

        uint8_t digest[64];
        skein512Close(closing, digest);
        EXPECT_EQ(toHex(digest, 64), v["digest"]["skein512"]);
        skein512Close(ctx, digest); // a used-up midstate context does not give the digest
        EXPECT_NE(toHex(digest, 64), v["digest"]["skein512"]);
    }
}

} // namespace
