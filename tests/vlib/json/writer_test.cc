#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vlib/json/vtjs.h"

namespace {

using vtjs::value;

TEST(VtjsWriter, EscapesOnlyWhatItMust)
{
    struct Case
    {
        std::string text;
        const char* want;
    } cases[] = {
        {"a\"b\\c", R"(a\"b\\c)"},
        {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
        {"/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "/\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {std::string("\0\x01\x1F", 3), R"(\u0000\u0001\u001F)"},
        {"\x0B", R"(\u000B)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vtjs::escape(c.text), c.want);
        // Parsing the written string must give the original bytes back.
        EXPECT_EQ(vtjs::parse(vtjs::stringify(value(c.text))).text, c.text);
    }
}

// Texts from pools and boards carry any bytes: what is not well-formed UTF-8 becomes U+FFFD, byte by
// byte, so a strict reader accepts every reply; well-formed sequences around it stay as they are.
TEST(VtjsWriter, MalformedUtf8BecomesReplacementCharacters)
{
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    // Each byte of a bad sequence becomes one U+FFFD: three for an encoded surrogate, four for a
    // code point above U+10FFFF.
    struct Case
    {
        std::string text;
        std::string want;
    } cases[] = {
        {"\xFF", r},
        {"a\x80" "b", "a" + r + "b"},
        {"\xC3(", r + "("},
        {"\xC0\xAF", r + r},                      // overlong "/"
        {"\xED\xA0\x80", r + r + r},               // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},        // past U+10FFFF
        {"ok\xE2\x82", "ok" + r + r},               // cut at the end
        {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9" + r + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vtjs::escape(c.text), c.want) << c.text;
        // Written once, the text reads back as what was written and writes the same again.
        const std::string written = vtjs::stringify(value(c.text));
        EXPECT_EQ(vtjs::stringify(vtjs::parse(written)), written);
        EXPECT_EQ(vtjs::parse(written).text, c.want);
    }
}

TEST(VtjsWriter, UnicodeMode)
{
    // In this mode the slash is escaped too and U+1F600 becomes the surrogate pair D83D DE00; a
    // sequence cut off at the end of the text is dropped, while the malformed ones below throw.
    struct Case
    {
        std::string text;
        const char* want;
    } cases[] = {
        {"a/b", R"(a\/b)"},
        {"\xC3\xA9", R"(\u00E9)"},
        {"\xE2\x82\xAC", R"(\u20AC)"},
        {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},
        {"x\xC3", "x"},
        {"\x01", R"(\u0001)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vtjs::escape(c.text, vtjs::EscapeUnicode), c.want) << c.text;
    for (const char* bad : {"\xFF", "\x80", "\xC3(", "\xE2\x28\xA1"})
        EXPECT_THROW(vtjs::escape(bad, vtjs::EscapeUnicode), vtjs::invalid_utf8_string) << bad;
    EXPECT_EQ(vtjs::parse(vtjs::stringify(value("\xF0\x9F\x98\x80"), vtjs::EscapeUnicode)).text,
              "\xF0\x9F\x98\x80");
}

TEST(VtjsWriter, EveryValueHasAJsonForm)
{
    const double inf = std::numeric_limits<double>::infinity();
    // Undefined, NaN, both infinities and a number with empty text all write null inside a
    // container.
    value doc(vtjs::members{
        {"u", value()},
        {"nan", value(std::nan(""))},
        {"inf", value(inf)},
        {"list", value(std::vector<value>{value(), value(-inf), value(1.5), value::fromNumberText("")})},
        {"k\"ey", value(false)},
        {"n", value(nullptr)},
    });
    std::string text = vtjs::stringify(doc);
    EXPECT_EQ(text,
              R"({"u":null,"nan":null,"inf":null,"list":[null,null,1.500000,null],"k\"ey":false,"n":null})");
    EXPECT_TRUE(vtjs::isValid(text));
    // At the top level an undefined value and the empty number text from blank input write
    // nothing, while the lone "-" writes null.
    EXPECT_EQ(vtjs::stringify(value()), "");
    EXPECT_EQ(vtjs::stringify(vtjs::parse("   ")), "");
    EXPECT_EQ(vtjs::stringify(vtjs::parse("-")), "null");
    EXPECT_EQ(vtjs::stringify(value(-7)), "-7");
}

} // namespace
