// The "tribus" chain as the miner's share score and the board's result check compute it: JH-512 of the
// 80-byte header with the nonce in place, Keccak-512 of that digest, ECHO-512 of the result.
#include <gtest/gtest.h>

#include <cstring>

#include "crypto/echo.h"
#include "crypto/jh.h"
#include "crypto/keccak.h"
#include "katfile.h"

namespace {

// The chain with one set of contexts that serves every header, as a long-running checker keeps them.
struct Tribus
{
    JhContext jh;
    KeccakContext keccak;
    EchoContext echo;

    Tribus()
    {
        jh512Init(jh);
        keccak512Init(keccak);
        echo512Init(echo);
    }

    // Returns the JH-512 stage in jhOut and the chain's digest in out.
    void hash(const uint8_t* header, uint8_t jhOut[64], uint8_t out[64])
    {
        uint8_t k[64];
        jh512Update(jh, header, 80);
        jh512Close(jh, jhOut);
        keccak512Update(keccak, jhOut, 64);
        keccak512Close(keccak, k);
        echo512Update(echo, k, 64);
        echo512Close(echo, out);
    }
};

TEST(Tribus, WholeHeadersWithTheNonceInPlace)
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
    Tribus chain;
    for (const auto& k : known) {
        Bytes header = fromHex(headers[k.header]["header"].get<std::string>());
        memcpy(header.data() + 76, &k.nonce, 4); // the nonce word is little-endian in the header
        uint8_t jh[64], out[64];
        chain.hash(header.data(), jh, out);
        EXPECT_EQ(toHex(out, 64), k.digest) << "header " << k.header;
    }
    // Every header as it stands: the JH-512 stage is the header's known digest, and the reused contexts give
    // what fresh ones give.
    for (const auto& v : headers) {
        Bytes header = fromHex(v["header"].get<std::string>());
        uint8_t jh[64], out[64], freshJh[64], freshOut[64];
        chain.hash(header.data(), jh, out);
        Tribus().hash(header.data(), freshJh, freshOut);
        EXPECT_EQ(toHex(jh, 64), v["digest"]["jh512"]);
        EXPECT_EQ(toHex(out, 64), toHex(freshOut, 64));
    }
}

} // namespace
