#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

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
        {exactNumber(0), "0"},
        {exactNumber(0.5), "0.5"},
        {exactNumber(9.313e-06), "9.313e-06"},
        {exactNumber(9.313083637607633e-06), "9.313083637607633e-06"},
        {exactNumber(1024), "1024"},
        {exactNumber(1e300), "1e+300"},
        {exactNumber(std::nan("")), "0"},
        {exactNumber(-INFINITY), "0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

// Text from pools, boards and web servers: no escape sequence or line break reaches a console, in
// its 7-bit form, its C1 form (U+009B is the 8-bit CSI) or as a stray byte an 8-bit terminal takes;
// other UTF-8 text stays readable.
TEST(Format, PrintableTextEscapesControlBytesAndCuts)
{
    struct Case
    {
        std::string text;
        size_t maxBytes;
        const char* want;
    } cases[] = {
        {"plain \u2103 text {}", 0, "plain \u2103 text {}"},
        {"caf\u00e9 \u00a0\u00ff \U0001F600", 0, "caf\u00e9 \u00a0\u00ff \U0001F600"},
        {"a\x1b[31mb\r\n\x7f", 0, "a\\x1b[31mb\\x0d\\x0a\\x7f"},
        {std::string("\0\x01", 2), 0, "\\x00\\x01"},
        {"a\xc2\x9b[2Jb\xc2\x80\xc2\x9f", 0, "a\\xc2\\x9b[2Jb\\xc2\\x80\\xc2\\x9f"}, // U+009B, U+0080, U+009F
        {"a\x9b[2J\x80\xa0\xff", 0, "a\\x9b[2J\\x80\\xa0\\xff"},                     // stray bytes
        {"\xc2", 0, "\\xc2"},                                                        // a cut sequence
        {"\xc0\x9b\xed\xa0\x80", 0, "\\xc0\\x9b\\xed\\xa0\\x80"},                    // overlong, surrogate
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"ab\u2103", 4, "ab..."}, // the cut does not split a character
        {"\x1b\x1b", 1, "\\x1b..."},
    };
    for (const Case& c : cases) {
        const AString once = printableText(c.text, c.maxBytes);
        EXPECT_EQ(once, c.want) << c.text;
        EXPECT_EQ(printableText(once), once) << "a second pass changes nothing: " << c.text;
    }
}

} // namespace
