#include <gtest/gtest.h>

#include <cstdint>

#include "utils/format.h"

namespace {

TEST(Format, UnitTables)
{
    struct Case
    {
        AString got;
        const char* want;
    } cases[] = {
        {formatBytes(0), "0kB"},
        {formatBytes(1), "1.00Bytes"},
        {formatBytes(1100), "1100.00Bytes"},
        {formatBytes(1101), "1.08kB"},
        {formatBytes(1024 * 1024), "1024.00kB"},
        {formatBytes(1101 * 1024), "1.08MB"},
        {formatBytes(UINT64_MAX), "16.00EB"},
        {formatHashrate(0), "0.00h/s"},
        {formatHashrate(1100), "1100.00h/s"},
        {formatHashrate(1101), "1.10kh/s"},
        {formatHashrate(600000000), "600.00Mh/s"},
        {formatHashrate(5e21), "5000.00Eh/s"},
        {formatNumber(0), "0"},
        {formatNumber(0.5), "0.50"},
        {formatNumber(1200), "1200.00"},
        {formatNumber(1201), "1.20k"},
        {formatNumber(1000000000), "1000.00M"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

// Text from pools, boards and web servers: no escape sequence or line break reaches a console.
TEST(Format, PrintableTextEscapesControlBytesAndCuts)
{
    EXPECT_EQ(printableText("plain ℃ text {}"), "plain ℃ text {}");
    EXPECT_EQ(printableText("a\x1b[31mb\r\n\x7f"), "a\\x1b[31mb\\x0d\\x0a\\x7f");
    EXPECT_EQ(printableText("abcdef", 3), "abc...");
    EXPECT_EQ(printableText("abc", 3), "abc");
}

} // namespace
