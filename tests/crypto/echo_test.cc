#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypto/echo.h"
#include "katcheck.h"

namespace {

TEST(Echo, KnownAnswersAtAllSizesInRandomSplits)
{
    const Digest<EchoContext> members[] = {
        {"echo224", 28, echo224Init, echo224Update, echo224AddBitsAndClose},
        {"echo256", 32, echo256Init, echo256Update, echo256AddBitsAndClose},
        {"echo384", 48, echo384Init, echo384Update, echo384AddBitsAndClose},
        {"echo512", 64, echo512Init, echo512Update, echo512AddBitsAndClose},
    };
    EXPECT_EQ(checkKnownAnswers("echo", members), 4u * 2048);
}

TEST(Echo, SecondCloseIsTheEmptyMessage)
{
    const auto kats = loadKats("kat-echo.jsonl", "echo512");
    ASSERT_EQ(kats[0].bits, 0u);
    EchoContext ctx;
    echo512Init(ctx);
    uint8_t out[64];
    echo512Update(ctx, kats[1024].msg.data(), 128); // one whole block, compressed during the update
    echo512Close(ctx, out);
    EXPECT_EQ(toHex(out, 64), toHex(kats[1024].md));
    echo512Close(ctx, out);
    EXPECT_EQ(toHex(out, 64), toHex(kats[0].md));
}

// The compression the digests take (AES instructions where the CPU has them) and the plain C one give
// the same words from random states, counters whose low words carry included.
TEST(Echo, BothCompressionFormsAgree)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        EchoContext a;
        for (auto& b : a.buffer)
            b = uint8_t(rng());
        for (auto& word : a.chain)
            for (auto& v : word)
                v = uint32_t(rng());
        for (auto& v : a.counter)
            v = round % 4 == 0 ? 0xFFFFFFFF : uint32_t(rng());
        a.count = 0;
        EchoContext b;
        memcpy(&b, &a, sizeof a);
        bool big = round % 2 == 0;
        (big ? echoCompressBig : echoCompressSmall)(a);
        (big ? echoCompressBigPortable : echoCompressSmallPortable)(b);
        EXPECT_EQ(0, memcmp(a.chain, b.chain, sizeof a.chain)) << round;
    }
}

} // namespace
