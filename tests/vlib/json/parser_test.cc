/*
 * Tests the vtjs parser: each malformed text must throw its own exception class at a stated
 * offset, a few inputs are accepted leniently, string escapes decode to UTF-8, and parsed
 * documents keep member order and repeated keys so that stringify gives the text back.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

#include "vlib/json/vtjs.h"

namespace {

using vtjs::value;

// The class and offset of the exception parse throws for text; void when it parses.
std::pair<const std::type_info*, int> failure(const std::string& text)
{
    // typeid of the caught reference names the class actually thrown when vtjs::exception is
    // polymorphic, so a wrong subclass is caught by the comparison; typeid(void) with -1 means the
    // text parsed.
    try {
        vtjs::parse(text);
        return {&typeid(void), -1};
    } catch (const vtjs::exception& e) {
        return {&typeid(e), e.offset};
    }
}

// n objects, each the only member "a" of the one before.
std::string nestedObjects(int n)
{
    // Each level adds the five characters {"a": and is never closed, so the 513th brace starts at
    // 512 * 5 = 2560, the offset expected below.
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "{\"a\":";
    return text;
}

TEST(VtjsParser, MalformedTextsRaiseTheirOwnException)
{
    // Offsets mark where the expected token was missing: "{\"a\":1" fails at 6, its end; in "[1,]"
    // the value after the comma is read as a number and fails at 3 on the bracket; a raw newline
    // ends a string at 2.
    struct Case
    {
        std::string text;
        const std::type_info* error;
        int offset;
    } cases[] = {
        {"{\"a\":1", &typeid(vtjs::brace_expected), 6},
        {"{\"a\":1 x", &typeid(vtjs::brace_expected), 7},
        {"{\"a\" 1}", &typeid(vtjs::colon_expected), 5},
        {"{\"a\"", &typeid(vtjs::colon_expected), 4},
        {"[1,2", &typeid(vtjs::bracket_expected), 4},
        {"[1 2]", &typeid(vtjs::bracket_expected), 3},
        {"\"abc", &typeid(vtjs::quote_expected), 4},
        {"\"a\nb\"", &typeid(vtjs::quote_expected), 2},
        {"\"a\\", &typeid(vtjs::quote_expected), 3},
        {"{1:2}", &typeid(vtjs::string_expected), 1},
        {"{\"a\":1,}", &typeid(vtjs::string_expected), 7},
        {"{\"a\":1,", &typeid(vtjs::string_expected), 7},
        {"tru", &typeid(vtjs::boolean_expected), 3},
        {"fals e", &typeid(vtjs::boolean_expected), 4},
        {"nul", &typeid(vtjs::keyword_expected), 3},
        {"nulL", &typeid(vtjs::keyword_expected), 3},
        {"-x", &typeid(vtjs::invalid_number), 1},
        {"+1", &typeid(vtjs::invalid_number), 0},
        {".5", &typeid(vtjs::invalid_number), 0},
        {"1.", &typeid(vtjs::invalid_number), 2},
        {"1.x", &typeid(vtjs::invalid_number), 2},
        {"1e", &typeid(vtjs::invalid_number), 2},
        {"1e+", &typeid(vtjs::invalid_number), 3},
        {"[1,]", &typeid(vtjs::invalid_number), 3},
        {"[-]", &typeid(vtjs::invalid_number), 2},
        {"\"\\u", &typeid(vtjs::hex_character_expected), 3},
        {"\"\\u00", &typeid(vtjs::hex_character_expected), 5},
        {"\"\\u00e", &typeid(vtjs::invalid_unicode_character), 6},
        {"\"\\u00g0\"", &typeid(vtjs::invalid_unicode_character), 5},
        {"\"\\uDE00\"", &typeid(vtjs::invalid_unicode_character), 7},
        {"\"\\uD83D\\u0041\"", &typeid(vtjs::invalid_unicode_character), 13},
        {"\"\\uD83Dx\"", &typeid(vtjs::utf16_surrogate_expected), 7},
        {"\"\\uD83D", &typeid(vtjs::utf16_surrogate_expected), 7},
        {"\"\\uD83D\\", &typeid(vtjs::utf16_surrogate_expected), 7},
        {std::string(513, '['), &typeid(vtjs::nesting_too_deep), 512},
        {std::string(100000, '['), &typeid(vtjs::nesting_too_deep), 512},
        {nestedObjects(600), &typeid(vtjs::nesting_too_deep), 512 * 5},
    };
    for (const auto& c : cases) {
        auto [error, offset] = failure(c.text);
        EXPECT_EQ(*error, *c.error) << c.text.substr(0, 40) << ": " << error->name();
        EXPECT_EQ(offset, c.offset) << c.text.substr(0, 40);
    }
    // Exactly 512 levels parse; the 513th opening is where nesting_too_deep is raised, even among
    // 100000 brackets.
    EXPECT_EQ(failure(std::string(512, '[') + std::string(512, ']')).first, &typeid(void));
    EXPECT_FALSE(vtjs::isValid("[1,]"));
    EXPECT_TRUE(vtjs::isValid("[1]"));
}

TEST(VtjsParser, LenientForms)
{
    // Empty text is an empty object rather than an error, and text of only spaces is a number with
    // empty text.
    EXPECT_TRUE(vtjs::parse("").isObject());
    EXPECT_TRUE(vtjs::parse("").asObject().empty());
    value spaces = vtjs::parse("   ");
    EXPECT_TRUE(spaces.isNumber());
    EXPECT_EQ(spaces.text, "");
    // At the top level parsing stops after the first complete value and ignores the rest; "01"
    // likewise stops after the leading zero.
    for (const char* trailing : {"1 2", "1,", "1garbage", "1]"})
        EXPECT_EQ(vtjs::parse(trailing).text, "1") << trailing;
    EXPECT_EQ(vtjs::parse("-").text, "-");
    EXPECT_EQ(vtjs::parse("01").text, "0");
    EXPECT_EQ(vtjs::parse("1.5E+3").text, "1.5E+3");
    EXPECT_EQ(vtjs::parse("-0.25e-7 ").text, "-0.25e-7");
    EXPECT_TRUE(vtjs::parse("nullx").isNull());
    EXPECT_EQ(vtjs::parse("\v\f\r\n\t [ true ,false ]")[1].text, "false");
}

TEST(VtjsParser, StringEscapes)
{
    struct Case
    {
        std::string text;
        std::string want;
    } cases[] = {
        {R"("a\qb")", "a\\b"},
        {R"("a\\b")", "a\\b"},
        {R"("\"\/\b\f\n\r\t")", "\"/\b\f\n\r\t"},
        {"\"tab\there\rcr\"", "tab\there\rcr"},
        {R"("\u00e9")", "\xC3\xA9"},
        {R"("\u0041\u07FF\uFFFF")", "A\xDF\xBF\xEF\xBF\xBF"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\u0000x")", std::string("\0x", 2)},
        {"\"\xFF\x01\"", "\xFF\x01"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vtjs::parse(c.text).text, c.want) << c.text;
}

TEST(VtjsParser, DocumentsKeepOrderAndRepeatedKeys)
{
    std::string text = R"({"z":1,"a":[true,null,{"k":"v","k":"w"}],"z":-2.5e3,"e":{},"l":[]})";
    value doc = vtjs::parse(text);
    const auto& members = doc.asObject();
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].first, "z");
    EXPECT_EQ(members[2].second.text, "-2.5e3");
    // Lookup by name returns the first of the repeated "z" members, while stringify writes both
    // back in their order.
    EXPECT_EQ(doc["z"].text, "1");
    EXPECT_EQ(doc["a"][2]["k"].text, "v");
    EXPECT_EQ(vtjs::stringify(doc), text);
    EXPECT_TRUE(vtjs::parse(vtjs::stringify(doc)) == doc);

    std::istringstream stream(" [1, \"two\"]\n");
    EXPECT_EQ(vtjs::stringify(vtjs::parseStream(stream)), "[1,\"two\"]");
    std::istringstream empty("");
    EXPECT_TRUE(vtjs::parseStream(empty).isObject());
}

} // namespace
