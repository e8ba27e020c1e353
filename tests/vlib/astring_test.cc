/*
 * Tests AString slicing, searching, trimming, case mapping, replacement, checksums and regex
 * splitting, mostly through tables whose rows hold an input, the arguments and the expected
 * result.
 */
#include "vlib/astring.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace {

TEST(AString, MidNeverClipsARange)
{
    // Each row calls mid(pos, n). An n of 0 takes the rest, and a range running past the end
    // yields an empty string rather than a clipped one.
    struct Case {
        const char* text;
        size_t pos, n;
        const char* want;
    } cases[] = {
        {"abcdef", 2, 3, "cde"}, {"abcdef", 2, 0, "cdef"}, {"abcdef", 0, 6, "abcdef"},
        {"abcdef", 0, 7, ""},    {"abcdef", 4, 3, ""},     {"", 5, 0, ""},
        {"abcdef", 6, 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AString(c.text).mid(c.pos, c.n), c.want) << c.text << " " << c.pos << "," << c.n;
    // A start beyond a non-empty string throws, while the empty string with pos 5 above just
    // returns empty.
    EXPECT_THROW(AString("abc").mid(5, 0), std::out_of_range);
}

TEST(AString, RemoveCutsOrErases)
{
    struct Case {
        size_t pos;
        int n;
        const char* want;
    } cases[] = {{2, 0, "ab"}, {2, -1, "ab"}, {2, 100, "ab"}, {2, 1, "abdef"}, {6, 3, "abcdef"}};
    for (const auto& c : cases) {
        AString s("abcdef");
        EXPECT_EQ(s.remove(c.pos, c.n), c.want) << c.pos << "," << c.n;
    }
    AString s("abcdef");
    // A position beyond the length throws.
    EXPECT_THROW(s.remove(7, 1), std::out_of_range);
    // Removing a substring drops only its first occurrence, and an empty pattern leaves the text
    // unchanged.
    EXPECT_EQ(AString("a-b-c").remove(AString("-")), "ab-c");
    EXPECT_EQ(AString("abc").remove(AString("")), "abc");
}

TEST(AString, SearchAndAffixes)
{
    EXPECT_FALSE(AString("ab").endsWith("xab"));
    EXPECT_FALSE(AString("").endsWith("x"));
    EXPECT_TRUE(AString("ab").endsWith(""));
    EXPECT_TRUE(AString("").endsWith(""));
    EXPECT_FALSE(AString("xab").startsWith("ab"));
    EXPECT_TRUE(AString("abc").startsWith(""));
    EXPECT_EQ(AString("abc").indexOf("abcd"), -1);
    EXPECT_EQ(AString("abcabc").indexOf("ca"), 2);
    // Matches do not overlap, so "aaaa" holds "aa" twice.
    EXPECT_EQ(AString("aaaa").count("aa"), 2);
    EXPECT_EQ(AString("abc").left(10), "abc");
    EXPECT_EQ(AString("abc").right(2), "bc");
    EXPECT_EQ(AString("abc").reversed(), "cba");
}

TEST(AString, TrimCaseAndReplace)
{
    AString blank(" \t\r\n \n");
    EXPECT_EQ(blank.trim(" \n\r\t"), "");
    AString inner("  a b\t\n");
    EXPECT_EQ(inner.trim(" \n\r\t"), "a b");
    // Only ASCII letters change case; the two-byte UTF-8 letter passes through unchanged.
    EXPECT_EQ(AString("MiXed \xc3\x84z").toUpper(), "MIXED \xc3\x84Z");
    EXPECT_EQ(AString("MiXed \xc3\x84Z").toLower(), "mixed \xc3\x84z");
    // replaceAll does not rescan inserted text, so "aaa" becomes six a's. replace changes only the
    // first match.
    EXPECT_EQ(AString("aaa").replaceAll("a", "aa"), "aaaaaa");
    EXPECT_EQ(AString("abab").replaceAll("ab", ""), "");
    EXPECT_EQ(AString("abab").replace("ab", "x"), "xab");
    EXPECT_EQ(AString("{a}").escapedBraces(), "{{a}}");
    // Each brace is doubled whether or not it is paired.
    EXPECT_EQ(AString("}{").escapedBraces(), "}}{{");
}

TEST(AString, Checksum)
{
    // The checksum prints as eight zero-padded lowercase hex digits.
    EXPECT_EQ(AString("").checksum(), "00000000");
    EXPECT_EQ(AString("abc").checksum(), "00000125");
    EXPECT_EQ(AString("\xff\xff").checksum(), "000001fd");
}

TEST(AString, SplitPieces)
{
    using V = std::vector<AString>;
    // The separator is a regex. A trailing empty piece is dropped, and a leading one is kept
    // unless skip is set. Empty text gives one empty piece, or none with skip.
    struct Case {
        const char* text;
        bool skip;
        V want;
    } cases[] = {
        {"a  b", false, {"a", "b"}},
        {" a b", false, {"", "a", "b"}},
        {" a b", true, {"a", "b"}},
        {"a b ", false, {"a", "b"}},
        {"", false, {""}},
        {"", true, {}},
        {"ab", false, {"ab"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AString(c.text).split("\\s+", c.skip), c.want) << '"' << c.text << '"';
    EXPECT_EQ(AString("a,,b").split(","), (V{"a", "", "b"}));
    // An invalid pattern throws std::regex_error.
    EXPECT_THROW(AString("x").split("("), std::regex_error);
}

TEST(Base64, EncodesWithoutPadding)
{
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
                 {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"user:pass", "dXNlcjpwYXNz"}};
    // Encoding drops the trailing = padding, and a null pointer yields an empty string.
    for (const auto& c : cases)
        EXPECT_EQ(base64Encode(std::string(c.in)), c.want);
    EXPECT_EQ(base64Encode(nullptr, 3), "");
    const unsigned char high[] = {0xff, 0xfe, 0xfd};
    EXPECT_EQ(base64Encode(high, 3), "//79");
}

} // namespace
