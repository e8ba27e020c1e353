/*
 * Tests SHA-256 in several forms: the one-shot sha256 call against the FIPS vectors, and the
 * incremental calls against hashlib digests over random splits. It also checks single-block
 * compression against the stored midstate vectors and compares the portable and SHA-extension
 * multi-block compressions. The static_asserts fix the field layout of Sha256Context.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <random>

#include "python_digests.h"
#include "tests/support/hex.h"
#include "vlib/json/vtjs.h"
#include "vlib/sha256.h"

// The work builder reads the state words at these offsets.
static_assert(offsetof(Sha256Context, data) == 0);
// The 64-byte data buffer comes first, so datalen begins at 64, bitlen at 72 and the eight state
// words at 80.
static_assert(offsetof(Sha256Context, datalen) == 64);
static_assert(offsetof(Sha256Context, bitlen) == 72);
static_assert(offsetof(Sha256Context, state) == 80);

namespace {

TEST(Sha256, FipsVectors)
{
    struct Case
    {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sha256(c.message.data(), c.message.size()).toHex(), c.digest) << c.message.size();
    // A null pointer with length 0 must give the empty-message digest.
    EXPECT_EQ(sha256(nullptr, 0).toHex(), cases[0].digest);
}

TEST(Sha256, AgreesWithHashlibInRandomSplits)
{
    auto want = pythonDigests("sha256", 300);
    ASSERT_EQ(want.size(), 301u);
    std::mt19937 rng(1234);
    for (size_t n = 0; n <= 300; ++n) {
        std::string m = digestTestMessage(n);
        // The one-shot result is checked first, and a mismatch stops the whole test.
        ASSERT_EQ(sha256(m.data(), m.size()).toHex(), want[n]) << n;
        Sha256Context ctx;
        sha256Init(&ctx);
        for (size_t at = 0; at < n;) {
            size_t piece = std::uniform_int_distribution<size_t>(0, n - at)(rng);
            sha256Update(&ctx, m.data() + at, piece);
            at += piece;
        }
        uint8_t out[32];
        sha256Final(&ctx, out);
        EXPECT_EQ(toHex(out, 32), want[n]) << n;
    }
}

// Turns a JSON array of numbers into 32-bit state words. The uint32_t cast keeps only the low 32
// bits of each number.
std::vector<uint32_t> words(const vtjs::value& list)
{
    std::vector<uint32_t> out;
    for (const auto& w : list.asArray())
        out.push_back(uint32_t(w.asUInt64()));
    return out;
}

TEST(Sha256, MidstatesMatchTheVectors)
{
    std::ifstream in(std::string(VELTRA_TEST_DATA_DIR) + "/vectors/midstates.jsonl");
    ASSERT_TRUE(in);
    int headers = 0;
    // Counts the vector lines, one header per line, for the check at the end.
    for (std::string line; std::getline(in, line); ++headers) {
        vtjs::value v = vtjs::parse(line);
        ByteArray header = ByteArray::fromHex(v["header"].asString());
        ASSERT_EQ(header.size(), 80u);
        // Reversing each 4-byte group gives the word-swapped header, which has its own expected
        // state and digest.
        ByteArray swapped = header;
        for (size_t i = 0; i < 80; i += 4)
            std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
        for (const auto& [key, block] :
             {std::pair{"sha256", header}, std::pair{"sha256_wordswapped", swapped}}) {
            Sha256Context ctx;
            sha256Init(&ctx);
            // These odd values let the later checks show that sha256Transform changes only the
            // state and leaves datalen and bitlen alone.
            ctx.datalen = 7;
            ctx.bitlen = 99;
            sha256Transform(&ctx, block.data());
            EXPECT_EQ(std::vector<uint32_t>(ctx.state, ctx.state + 8), words(v["state"][key])) << headers;
            Sha256Context plain;
            sha256Init(&plain);
            sha256BlocksPortable(plain.state, block.data(), 1); // whichever form the digests take
            EXPECT_EQ(std::vector<uint32_t>(plain.state, plain.state + 8), words(v["state"][key])) << headers;
            EXPECT_EQ(ctx.datalen, 7u);
            EXPECT_EQ(ctx.bitlen, 99u);
            // The digest covers all 80 header bytes, not just the first compressed block.
            EXPECT_EQ(sha256(block.data(), 80).toHex(), v["digest"][key].asString()) << headers;
        }
    }
    // The vector file must hold exactly 40 headers, so a truncated file fails here.
    EXPECT_EQ(headers, 40);
}

// Both compressions over runs of 1..9 blocks from random states; the SHA-extension form only where
// the CPU has it (the digests above then ran through it, and the vectors checked it).
TEST(Sha256, PortableAndShaExtensionBlocksAgree)
{
    std::mt19937 rng(99);
    for (size_t count = 1; count <= 9; ++count) {
        std::vector<uint8_t> data(64 * count);
        for (auto& b : data)
            b = uint8_t(rng());
        uint32_t start[8];
        for (auto& w : start)
            w = uint32_t(rng());
        uint32_t plain[8], fast[8], oneByOne[8];
        // All three runs start from the same random state, so their results can be compared
        // directly.
        std::copy(start, start + 8, plain);
        std::copy(start, start + 8, fast);
        std::copy(start, start + 8, oneByOne);
        sha256BlocksPortable(plain, data.data(), count);
        // Compressing the blocks one at a time must match a single multi-block call, which shows
        // the state carries correctly from block to block.
        for (size_t i = 0; i < count; ++i)
            sha256BlocksPortable(oneByOne, data.data() + 64 * i, 1);
        EXPECT_EQ(std::vector<uint32_t>(plain, plain + 8), std::vector<uint32_t>(oneByOne, oneByOne + 8));
        // A false return skips the comparison; otherwise fast must equal the portable result.
        if (sha256BlocksShaExt(fast, data.data(), count)) {
            EXPECT_EQ(std::vector<uint32_t>(plain, plain + 8), std::vector<uint32_t>(fast, fast + 8)) << count;
        }
    }
}

} // namespace
