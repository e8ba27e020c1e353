/*
 * Tests the JH family: known answers through the shared checker, buffering at exactly one 64-byte
 * block with a repeated close, and the state after an 80-byte header against stored midstates. The
 * static_asserts pin the context layout that code outside the tests depends on.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "crypto/jh.h"
#include "katcheck.h"

namespace {

// The work builder reads the 32 state words right after the buffer and its count.
static_assert(offsetof(JhContext, bufferCount) == 64);
// The state starts right after the 4-byte count at offset 64.
static_assert(offsetof(JhContext, state) == 68);
// 32 words of 4 bytes take 128 bytes, so blockCount must lie past the whole state.
static_assert(offsetof(JhContext, blockCount) >= offsetof(JhContext, state) + 128);

TEST(Jh, KnownAnswersAtAllSizesInRandomSplits)
{
    const Digest<JhContext> members[] = {
        {"jh224", 28, jh224Init, jh224Update, jh224AddBitsAndClose},
        {"jh256", 32, jh256Init, jh256Update, jh256AddBitsAndClose},
        {"jh384", 48, jh384Init, jh384Update, jh384AddBitsAndClose},
        {"jh512", 64, jh512Init, jh512Update, jh512AddBitsAndClose},
    };
    EXPECT_EQ(checkKnownAnswers("jh", members), 4u * 2048);
}

TEST(Jh, BlockBoundaryAndRepeatedClose)
{
    const auto kats = loadKats("kat-jh.jsonl", "jh512");
    const Kat& empty = kats[0];
    // The ASSERT guards the use of index 512 as the vector of exactly one 64-byte block.
    const Kat& oneBlock = kats[512];
    ASSERT_EQ(oneBlock.bits, 512u);
    const Bytes& msg = oneBlock.msg;
    JhContext ctx;
    jh512Init(ctx);
    jh512Update(ctx, msg.data(), 64);
    EXPECT_EQ(ctx.bufferCount, 0u); // compressed at once, though no input follows
    EXPECT_EQ(ctx.blockCount, 1u);

    uint8_t out[64], outBits[64];
    // Running the plain close and the close with zero extra bits from identical states lets their
    // outputs be compared.
    JhContext copy = ctx;
    jh512Close(ctx, out);
    // With 0 extra bits, the 0xFF byte must have no effect.
    jh512AddBitsAndClose(copy, 0xFF, 0, outBits);
    EXPECT_EQ(toHex(out, 64), toHex(outBits, 64));
    EXPECT_EQ(toHex(out, 64), toHex(oneBlock.md));

    jh512Close(ctx, out); // a second close without update is the digest of the empty message
    EXPECT_EQ(toHex(out, 64), toHex(empty.md));
}

TEST(Jh, HeaderStateMatchesTheBoardWords)
{
    for (const auto& v : loadJsonLines("midstates.jsonl")) {
        Bytes header = fromHex(v["header"].get<std::string>());
        JhContext ctx;
        jh512Init(ctx);
        // 80 bytes means one 64-byte block is compressed into state and 16 bytes stay buffered, as
        // the checks below expect.
        jh512Update(ctx, header.data(), 80);
        const auto& words = v["state"]["jh512"];
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(ctx.state[i], words[i].get<uint32_t>()) << v["header"] << " word " << i;
        EXPECT_EQ(ctx.bufferCount, 16u);
        EXPECT_EQ(ctx.blockCount, 1u);
        // The buffered bytes are the header's tail, bytes 64 to 79.
        EXPECT_EQ(memcmp(ctx.buffer, header.data() + 64, 16), 0);

        uint8_t digest[64];
        jh512Close(ctx, digest);
        EXPECT_EQ(toHex(digest, 64), v["digest"]["jh512"]);
    }
}

} // namespace
