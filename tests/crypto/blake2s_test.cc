/*
 * Checks the BLAKE2s state against the vectors file, hand-built parameter blocks, argument
 * refusals and the 80-byte header midstate. The static_asserts pin the byte offsets that code
 * outside the hash reads. KnownAnswers streams each message in random pieces and also hashes it in
 * one blake2sHash call. ParameterBlocks fills a Blake2sParam field by field and absorbs the key
 * block itself. Midstate80 stops after the first block and finishes with one blake2sCompress.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "crypto/blake2s.h"
#include "katfile.h"

namespace {

// The work builder reads h from the front of the state; the rest follows in this order.
static_assert(offsetof(Blake2sState, h) == 0 && offsetof(Blake2sState, t) == 32);
// t is two 32-bit words at 32 to 40 and f two more at 40 to 48, so the 128-byte buffer ends at
// 176, where bufferCount begins.
static_assert(offsetof(Blake2sState, f) == 40 && offsetof(Blake2sState, buffer) == 48);
static_assert(offsetof(Blake2sState, bufferCount) == 176 && offsetof(Blake2sState, lastNode) == 180);
// The parameter block is 32 bytes. Its first 16 hold the lengths, fanout, depth, leaf, six-byte
// node offset, node depth and inner fields, and salt starts after them.
static_assert(sizeof(Blake2sParam) == 32 && offsetof(Blake2sParam, salt) == 16);

// Returns n bytes of 7i + 3, wrapping modulo 256: the message the fixed cases expect.
Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(7 * i + 3);
    return b;
}

// Unkeyed and keyed BLAKE2s-256 of 0..300 bytes, streamed in random pieces and as one shot.
TEST(Blake2s, KnownAnswers)
{
    std::mt19937 rng(2);
    for (const auto& kat : loadKats("blake2.jsonl", "blake2s")) {
        Blake2sState S;
        ASSERT_EQ(kat.key.empty()
                      ? blake2sInit(S, uint8_t(kat.dk))
                      : blake2sInitKey(S, uint8_t(kat.dk), kat.key.data(), uint8_t(kat.key.size())),
                  0);
        feedInPieces(rng, kat.msg.data(), kat.msg.size(),
                     [&](const uint8_t* p, size_t len) { EXPECT_EQ(blake2sUpdate(S, p, len), 0); });
        uint8_t out[32], once[32];
        ASSERT_EQ(blake2sFinal(S, out, uint8_t(kat.dk)), 0);
        ASSERT_EQ(toHex(out, kat.dk), toHex(kat.md)) << kat.bits << " key " << kat.key.size();
        // An empty message passes the address of a single byte instead of data(), which may be
        // null. blake2sHash refuses a null input even with length 0, as the bad-length test shows.
        const uint8_t none = 0;
        ASSERT_EQ(blake2sHash(once, kat.msg.empty() ? &none : kat.msg.data(),
                              kat.key.empty() ? nullptr : kat.key.data(), uint8_t(kat.dk), kat.msg.size(),
                              uint8_t(kat.key.size())),
                  0);
        ASSERT_EQ(toHex(once, kat.dk), toHex(kat.md));
    }
}

// Salt, personalisation, tree fields and the last-node flag against Python's hashlib.blake2s(msg,
// digest_size, key, salt, person, fanout, depth, leaf_size, node_offset, node_depth, inner_size, last_node),
// where msg is the len bytes 7i + 3.
TEST(Blake2s, ParameterBlocks)
{
    struct Case
    {
        uint8_t digest;
        const char *key, *salt, *personal;
        uint8_t fanout, depth;
        uint32_t leaf;
        uint64_t nodeOffset;
        uint8_t nodeDepth, inner;
        bool lastNode;
        size_t len;
        const char* want;
    } cases[] = {
        {20, "", "", "", 1, 1, 0x0, 0x0, 0, 0, false, 3, "e2f9869097f51a4d7fcfba6d71767b13f0a3c0f6"},
        {32, "", "73616c7473616c74", "", 1, 1, 0x0, 0x0, 0, 0, false, 64,
         "6212d1514cd6dc84172c0552175633f5b44d29052336c55bf7b9a888b5cf1c6c"},
        {32, "", "", "706572736f6e616c", 1, 1, 0x0, 0x0, 0, 0, false, 65,
         "7b6fdeaad8aa56a5d0e1a0497ada7267e75552863dccf03400dceca3fdedd855"},
        {16, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0102030405060708",
         "76656c7472613031", 1, 1, 0x0, 0x0, 0, 0, false, 129, "74fbe307dceda3532c9d33eb462ac272"},
        {32, "00010203040506", "", "", 1, 1, 0x0, 0x0, 0, 0, true, 128,
         "90b513456269a9547ba6995970b6b898d39cb140e465958ca4de59364f22f2b6"},
        {32, "", "", "", 1, 1, 0x0, 0x0, 0, 0, true, 0,
         "24fc113c3dbe8c84493c7040aeaf0d68cc3b7bab0dcdae49dbbb4a70259d5c36"},
        {32, "", "", "", 2, 2, 0x1000, 0x123456789A, 1, 32, false, 200,
         "27d68fe07fb2d168e5967fcdc9f6d6f3c9942fdfc78c8d0f40738400a0c4a5bc"},
        {28, "", "616263", "7879", 4, 3, 0xFFFFFFFF, 0xFFFFFFFFFFFF, 255, 28, true, 255,
         "290788b0bb2756bd48c5ec18581b883d693a2db8cd1d1faed3b3344b"},
    };
    for (const auto& c : cases) {
        const Bytes key = fromHex(c.key), salt = fromHex(c.salt), personal = fromHex(c.personal);
        // Zeroing first leaves unused salt and personal bytes, and every field not set below, at
        // zero.
        Blake2sParam P = {};
        P.digestLength = c.digest;
        P.keyLength = uint8_t(key.size());
        P.fanout = c.fanout;
        P.depth = c.depth;
        P.leafLength = c.leaf;
        // nodeOffset is six bytes, least significant first, so 0x123456789A is stored as 9A 78 56
        // 34 12 00.
        for (int i = 0; i < 6; ++i)
            P.nodeOffset[i] = uint8_t(c.nodeOffset >> (8 * i));
        P.nodeDepth = c.nodeDepth;
        P.innerLength = c.inner;
        std::copy(salt.begin(), salt.end(), P.salt);
        std::copy(personal.begin(), personal.end(), P.personal);

        Blake2sState S;
        ASSERT_EQ(blake2sInitParam(S, P), 0);
        // The last-node flag is a state field, set after init rather than through the parameter
        // block.
        S.lastNode = c.lastNode;
        // blake2sInitParam absorbs no key, so a keyed row feeds the key, zero-padded to a full
        // 64-byte block, as the first input; keyLength is already set in P.
        if (!key.empty()) {
            uint8_t block[64] = {};
            std::memcpy(block, key.data(), key.size());
            blake2sUpdate(S, block, sizeof block);
        }
        const Bytes msg = pattern(c.len);
        blake2sUpdate(S, msg.data(), msg.size());
        uint8_t out[32];
        ASSERT_EQ(blake2sFinal(S, out, c.digest), 0);
        EXPECT_EQ(toHex(out, c.digest), c.want);
    }
}

TEST(Blake2s, BadLengthsAreRefusedWithoutTouchingTheState)
{
    const uint8_t key[33] = {1};
    Blake2sState S, before;
    std::memset(&S, 0x5A, sizeof S);
    before = S;
    // Refused: digest length 0 or 33, a key of 0 or 33 bytes, a null key with length 16, and a
    // zero digest length with a key.
    EXPECT_EQ(blake2sInit(S, 0), -1);
    EXPECT_EQ(blake2sInit(S, 33), -1);
    EXPECT_EQ(blake2sInitKey(S, 32, key, 0), -1);
    EXPECT_EQ(blake2sInitKey(S, 32, key, 33), -1);
    EXPECT_EQ(blake2sInitKey(S, 32, nullptr, 16), -1);
    EXPECT_EQ(blake2sInitKey(S, 0, key, 16), -1);
    EXPECT_EQ(std::memcmp(&S, &before, sizeof S), 0);

    uint8_t out[64] = {}, plain[32];
    // blake2sHash refuses a null input, a null output and a 33-byte digest.
    EXPECT_EQ(blake2sHash(out, nullptr, nullptr, 32, 0, 0), -1);
    EXPECT_EQ(blake2sHash(nullptr, key, nullptr, 32, 1, 0), -1);
    EXPECT_EQ(blake2sHash(out, key, key, 33, 1, 16), -1);
    // A null key or a key length of 0 means no key.
    ASSERT_EQ(blake2sHash(plain, key, nullptr, 32, 1, 0), 0);
    ASSERT_EQ(blake2sHash(out, key, nullptr, 32, 1, 16), 0);
    EXPECT_EQ(toHex(out, 32), toHex(plain, 32));
    ASSERT_EQ(blake2sHash(out, key, key, 32, 1, 0), 0);
    EXPECT_EQ(toHex(out, 32), toHex(plain, 32));

    // A final longer than the 32-byte digest would read past it: refused, nothing written.
    std::memset(out, 0xEE, sizeof out);
    blake2sInit(S, 32);
    EXPECT_EQ(blake2sFinal(S, out, 33), -1);
    EXPECT_EQ(out[0], 0xEE);
}

// The "blake2s" midstate: h after the first 64 bytes with the last block's counter and flags, whether 64 or
// all 80 bytes were absorbed. One compression of the rest finishes the digest.
TEST(Blake2s, Midstate80)
{
    std::mt19937 rng(80);
    for (const auto& j : loadJsonLines("midstates.jsonl")) {
        const Bytes header = fromHex(j.at("header").get<std::string>());
        const auto want = j.at("state").at("blake2s").get<std::vector<uint32_t>>();
        // Either way, blake2sMidstate80 is expected to leave the first block compressed, the
        // counter at 80, the last-block flag set and the buffer empty.
        for (size_t absorbed : {64, 80}) {
            Blake2sState S;
            blake2sInit(S, 32);
            feedInPieces(rng, header.data(), absorbed,
                         [&](const uint8_t* p, size_t len) { blake2sUpdate(S, p, len); });
            blake2sMidstate80(S);
            ASSERT_EQ(std::vector<uint32_t>(S.h, S.h + 8), want);
            EXPECT_EQ(S.t[0], 80u);
            EXPECT_EQ(S.t[1], 0u);
            EXPECT_EQ(S.f[0], 0xFFFFFFFFu);
            EXPECT_EQ(S.f[1], 0u);
            EXPECT_EQ(S.bufferCount, 0u);

            // The last 16 header bytes are zero-padded into one block and compressed with the
            // counter and flag already in place.
            uint8_t block[64] = {};
            std::memcpy(block, header.data() + 64, 16);
            blake2sCompress(S, block);
            uint8_t digest[32];
            // The digest is h written as little-endian words: byte 4i + b is bits 8b to 8b + 7 of
            // h[i].
            for (int i = 0; i < 8; ++i)
                for (int b = 0; b < 4; ++b)
                    digest[4 * i + b] = uint8_t(S.h[i] >> (8 * b));
            EXPECT_EQ(toHex(digest, 32), j.at("digest").at("blake2s").get<std::string>());
        }
    }
}

} // namespace
