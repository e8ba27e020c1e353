#include <gtest/gtest.h>

#include "crypto/blake256.h"
#include "crypto/byteorder.h"
#include "katfile.h"

namespace {

TEST(Blake256, CompetitionKnownAnswers)
{
    checkKnownAnswers("kat-blake.jsonl",
                      {streamingDigest("blake224", 28, blake224Init, blake224Update, blake224Close,
                                       blake224AddBitsAndClose),
                       streamingDigest("blake256", 32, blake256Init, blake256Update, blake256Close,
                                       blake256AddBitsAndClose)},
                      256);
}

// Eight rounds, 0..300 bytes in random pieces; one context throughout, so every close must re-initialise.
TEST(Blake256, EightRounds)
{
    std::mt19937 rng(8);
    Blake256Context ctx;
    blake256r8Init(ctx);
    for (const auto& kat : loadKats("blake256r8.jsonl")) {
        feedInPieces(rng, kat.msg.data(), kat.msg.size(),
                     [&](const uint8_t* p, size_t len) { blake256r8Update(ctx, p, uint32_t(len)); });
        uint8_t out[32];
        blake256r8Close(ctx, out);
        ASSERT_EQ(toHex(out, 32), toHex(kat.md)) << kat.bits;
    }
}

// The "blakecoin" midstate: the work builder reads h right after an update with the first 64 header bytes,
// in whatever pieces they came, and finishes the hash itself with one compression.
TEST(Blake256, EightRoundMidstate)
{
    std::mt19937 rng(64);
    for (const auto& j : loadJsonLines("midstates.jsonl")) {
        const Bytes header = fromHex(j.at("header").get<std::string>());
        Blake256Context ctx;
        blake256r8Init(ctx);
        feedInPieces(rng, header.data(), 64,
                     [&](const uint8_t* p, size_t len) { blake256r8Update(ctx, p, uint32_t(len)); });
        const auto want = j.at("state").at("blake256r8").get<std::vector<uint32_t>>();
        ASSERT_EQ(std::vector<uint32_t>(ctx.h, ctx.h + 8), want);
        EXPECT_EQ(ctx.bufferCount, 0u);
        EXPECT_EQ(ctx.t0, 512u);
        EXPECT_EQ(ctx.t1, 0u);
        // The field order is what the work builder relies on.
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&ctx);
        EXPECT_EQ(byteorder::load32le(raw + 64 + 4), ctx.h[0]);
        EXPECT_EQ(byteorder::load32le(raw + 64 + 4 + 4 * 7), ctx.h[7]);

        blake256r8Update(ctx, header.data() + 64, 16);
        uint8_t out[32];
        blake256r8Close(ctx, out);
        EXPECT_EQ(toHex(out, 32), j.at("digest").at("blake256r8").get<std::string>());
    }
}

} // namespace
