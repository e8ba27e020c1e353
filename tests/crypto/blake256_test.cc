#include <gtest/gtest.h>

#include <cstddef>

#include "crypto/blake256.h"
#include "katcheck.h"

namespace {

// The work builder reads h as eight words right after the buffer and its count.
static_assert(offsetof(Blake256Context, bufferCount) == 64);
static_assert(offsetof(Blake256Context, h) == 68);
static_assert(offsetof(Blake256Context, salt) == 100 && offsetof(Blake256Context, t0) == 116);
static_assert(offsetof(Blake256Context, t1) == 120);

TEST(Blake256, CompetitionKnownAnswers)
{
    const Digest<Blake256Context> members[] = {
        {"blake224", 28, blake224Init, blake224Update, blake224AddBitsAndClose, blake224Close},
        {"blake256", 32, blake256Init, blake256Update, blake256AddBitsAndClose, blake256Close},
    };
    EXPECT_EQ(checkKnownAnswers("blake", members), 2u * 2048);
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

        blake256r8Update(ctx, header.data() + 64, 16);
        uint8_t out[32];
        blake256r8Close(ctx, out);
        EXPECT_EQ(toHex(out, 32), j.at("digest").at("blake256r8").get<std::string>());
    }
}

} // namespace
