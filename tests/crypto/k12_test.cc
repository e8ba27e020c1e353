#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "crypto/k12.h"
#include "katfile.h"

namespace {

TEST(K12, ShortMessages)
{
    for (const auto& kat : loadKats("k12.jsonl")) {
        uint8_t out[32];
        k12Hash(out, kat.msg.data(), kat.msg.size());
        ASSERT_EQ(toHex(out, 32), toHex(kat.md)) << kat.bits;
    }
}

// The published values for messages of 17^k bytes of the 0x00..0xFA pattern reach into the chunk tree.
TEST(K12, PublishedPatternMessages)
{
    std::ifstream in(vectorPath("KangarooTwelve.txt"));
    ASSERT_TRUE(in);
    const std::regex title(R"(M=pattern 0x00 to 0xFA for 17\^(\d) bytes, C=empty, 32 bytes\):)");
    int checked = 0;
    for (std::string line, digest; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, title) || !std::getline(in, digest))
            continue;
        size_t len = 1;
        for (int i = 0; i < std::stoi(m[1]); ++i)
            len *= 17;
        Bytes msg(len);
        for (size_t i = 0; i < len; ++i)
            msg[i] = uint8_t(i % 251);
        uint8_t out[32];
        k12Hash(out, msg.data(), msg.size());
        EXPECT_EQ(toHex(out, 32), toHex(fromHex(std::regex_replace(digest, std::regex(" "), "")))) << len;
        ++checked;
    }
    EXPECT_EQ(checked, 7);
}

// Lengths where the single block, the sponge and the chunk tree meet: the node input (message and the 0x00
// of the empty customization) fills one permutation block, one chunk of 8192 bytes, or spills a lone 0x00
// into a chunk of its own. Values from k12_reference.py, which reproduces the published ones.
TEST(K12, BlockAndChunkBoundaries)
{
    struct Case
    {
        size_t len;
        const char* want;
    } cases[] = {
        {159, "e29e162d7a1838e517a8c5a625feb8162a6e526eacb22f75ec5560d92190e55e"},
        {167, "77df46fd2d22bce26e636e02ce10f9a42ae925e071f9056a9236328db01ba411"},
        {168, "160f86280614cb99a647108165547bde9073992bab7d2e6667d27202f5b31b3a"},
        {200, "eac149406cfe7ae0a23e6b73a0e74265fc510b1e130a917467b03dc929a70a55"},
        {8191, "1b577636f723643e990cc7d6a659837436fd6a103626600eb8301cd1dbe553d6"},
        {8192, "48f256f6772f9edfb6a8b661ec92dc93b95ebd05a08a17b39ae3490870c926c3"},
        {8193, "bb66fe72eaea5179418d5295ee1344854d8ad7f3fa17efcb467ec152341284cf"},
        {16383, "e3ded52118ea64eaf04c7531c6ccb95e32924b7c2b87b2ce68ff2f2ee46e84ef"},
        {16384, "82778f7f7234c83352e76837b721fbdbb5270b88010d84fa5ab0b61ec8ce0956"},
    };
    for (const auto& c : cases) {
        Bytes msg(c.len);
        for (size_t i = 0; i < c.len; ++i)
            msg[i] = uint8_t(i % 251);
        uint8_t out[32];
        k12Hash(out, msg.data(), msg.size());
        EXPECT_EQ(toHex(out, 32), c.want) << c.len;
    }
}

} // namespace
