// The header digests the board result checks use: the "tribus" chain (JH-512 of the 80-byte header with
// the nonce in place, Keccak-512 of that digest, ECHO-512 of the result), whole and resumed from the JH
// midstate a board starts from, and BLAKE2b of the header.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/headerhash.h"
#include "katfile.h"

namespace {

TEST(HeaderHash, TribusChainOfWholeHeaders)
{
    // Digests of an implementation written separately from the algorithm descriptions (nibble-wise JH,
    // plain sponge Keccak, byte-wise AES rounds for ECHO).
    const struct
    {
        size_t header;
        uint32_t nonce;
        const char* digest;
    } known[] = {
        {0, 0,
         "43b8ddab17f6d0e13c1066f49693e1dd7007667aeeb3e8b634bcdce5c8fc02c6c1a69bb858b0f25a177e5cec266d0a9f"
         "535b66c09dce5da79928470bf8ce3b02"},
        {2, 0x12345678,
         "a4ef2f1f1116372eed4beb0280a01adb66b0f24059e05dadd99491127b811974acc1f963cde663939aad938b"
         "956fb7f04653c045e4cfbb2cec123dabfbd5cb2b"},
        {17, 0xFFFFFFFE,
         "1a9af2705917604821aeb166166cb9fba065dc6abe31e0d7c283fdb437542b18d8a06cd99dd68e648dbc80d"
         "f90e0da29085c20a020fd77e1079a3ef1744fdb9c"},
        {39, 7,
         "f4e1b3f914ffa93e08330db28f8e885e34d7515822e5bb63b8a2289d82ac8afee583f79bfba35dc20e639c388960af09"
         "c7d030539945274e8a9fe6bca7259d8c"},
    };
    const auto headers = loadJsonLines("midstates.jsonl");
    ASSERT_EQ(headers.size(), 40u);
    for (const auto& k : known) {
        Bytes header = fromHex(headers[k.header]["header"].get<std::string>());
        memcpy(header.data() + 76, &k.nonce, 4); // the nonce word is little-endian in the header
        uint8_t out[64];
        tribusHash(out, header.data());
        EXPECT_EQ(toHex(out, 64), k.digest) << "header " << k.header;
    }
    // Every header resumed from its known JH-512 midstate (the state a board receives) gives the whole
    // chain's digest, so a board double and the host check agree.
    for (const auto& v : headers) {
        Bytes header = fromHex(v["header"].get<std::string>());
        JhContext jh;
        jh512Init(jh);
        uint8_t firstBlock[64] = {};
        jh512Update(jh, firstBlock, sizeof firstBlock); // counts the block the midstate stands for
        const auto& words = v["state"]["jh512"];
        ASSERT_EQ(words.size(), 32u);
        for (size_t i = 0; i < 32; ++i)
            jh.state[i] = words[i].get<uint32_t>();
        jh512Update(jh, header.data() + 64, 16);
        uint8_t resumed[64], whole[64];
        tribusFinish(resumed, jh);
        tribusHash(whole, header.data());
        EXPECT_EQ(toHex(resumed, 64), toHex(whole, 64));
    }
}

TEST(HeaderHash, Blake2bOfHeaders)
{
    size_t checked = 0;
    for (const Kat& kat : loadKats("blake2.jsonl", "blake2b")) {
        if (kat.bits != 640 || !kat.key.empty())
            continue;
        uint8_t out[64];
        blake2bHeaderHash(out, kat.dk, kat.msg.data());
        EXPECT_EQ(toHex(out, kat.dk), toHex(kat.md)) << kat.dk;
        ++checked;
    }
    EXPECT_GE(checked, 2u); // both the 64- and the 32-byte forms
}

} // namespace
