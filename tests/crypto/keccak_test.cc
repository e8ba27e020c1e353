/*
 * Tests Keccak: competition known answers with the Keccak padding byte, the 80-byte header digest
 * after sha3dHash has changed the global padding byte, and sha3d as SHA3-256 applied twice through
 * the streaming calls. keccakPaddingByte is global state shared across tests, which is why it is
 * set before the known answers and restored at the end.
 */
#include <gtest/gtest.h>

#include "crypto/keccak.h"
#include "katcheck.h"

namespace {

TEST(Keccak, CompetitionKnownAnswers)
{
    // Keccak padding, not the 0x06 that sha3dHash leaves behind, which would otherwise make the
    // streaming closes pad as SHA-3.
    keccakPaddingByte = 0x01;
    const Digest<KeccakContext, size_t> members[] = {
        {"keccak224", 28, keccak224Init, keccak224Update, keccak224AddBitsAndClose, keccak224Close},
        {"keccak256", 32, keccak256Init, keccak256Update, keccak256AddBitsAndClose, keccak256Close},
        {"keccak384", 48, keccak384Init, keccak384Update, keccak384AddBitsAndClose, keccak384Close},
        {"keccak512", 64, keccak512Init, keccak512Update, keccak512AddBitsAndClose, keccak512Close},
    };
    EXPECT_EQ(checkKnownAnswers("keccak", members), 4u * 2048);
}

TEST(Keccak, HeaderDigestIsKeccakEvenAfterSha3d)
{
    for (const auto& kat : loadKats("keccak256hash80.jsonl")) {
        uint8_t out[32], ignored[32];
        // Called first so that the padding byte is 0x06 when keccak256Hash80 runs.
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
        // The close must re-initialise the context, so the second pass hashes only the 32-byte
        // first digest.
        keccak256Close(ctx, first);
        keccak256Update(ctx, first, 32);
        keccak256Close(ctx, out);
        ASSERT_EQ(toHex(out, 32), toHex(kat.md)) << kat.bits;
    }
    // Restores Keccak padding for tests that run later.
    keccakPaddingByte = 0x01;
}

} // namespace
