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

} // namespace
