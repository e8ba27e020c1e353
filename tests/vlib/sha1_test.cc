/*
 * Checks SHA-1 two ways: with the published FIPS vectors through ByteArray::sha1, and with the
 * incremental sha1Init, sha1Update and sha1Final calls. In the second check each message is fed in
 * random pieces, and the result must match hashlib's digest for every length from 0 to 300.
 */
#include <gtest/gtest.h>

#include <random>

#include "python_digests.h"
#include "vlib/bytearray.h"
#include "vlib/sha1.h"

namespace {

TEST(Sha1, FipsVectors)
{
    struct Case
    {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(
            ByteArray::sha1(reinterpret_cast<const unsigned char*>(c.message.data()), int(c.message.size()))
                .toHex(),
            c.digest)
            << c.message.size();
}

TEST(Sha1, AgreesWithHashlibInRandomSplits)
{
    auto want = pythonDigests("sha1", 300);
    ASSERT_EQ(want.size(), 301u);
    std::mt19937 rng(99);
    for (size_t n = 0; n <= 300; ++n) {
        std::string m = digestTestMessage(n);
        Sha1Context ctx;
        sha1Init(&ctx);
        // A null pointer with length 5 must add nothing, or every digest below would differ from
        // hashlib's.
        sha1Update(&ctx, nullptr, 5);
        for (size_t at = 0; at < n;) {
            // A piece may be empty or take all the remaining bytes, so the pieces always sum to
            // exactly n.
            size_t piece = std::uniform_int_distribution<size_t>(0, n - at)(rng);
            sha1Update(&ctx, m.data() + at, piece);
            at += piece;
        }
        sha1Final(&ctx);
        // After sha1Final the 20-byte digest sits at the front of ctx.buffer.
        EXPECT_EQ(ByteArray(ctx.buffer, 20).toHex(), want[n]) << n;
    }
}

} // namespace
