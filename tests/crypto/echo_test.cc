#include <gtest/gtest.h>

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

} // namespace
