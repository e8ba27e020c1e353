#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pools/linebuffer.h"

namespace {

// Feeds the pieces in order and collects every whole line; the last Fed result is returned.
LineBuffer::Fed feedAll(LineBuffer& b, const std::vector<std::string>& pieces,
                        std::vector<std::string>& lines)
{
    LineBuffer::Fed fed = LineBuffer::Fed::Ok;
    for (const auto& p : pieces) {
        fed = b.feed(p.data(), p.size());
        AString line;
        while (b.takeLine(line))
            lines.push_back(line);
    }
    return fed;
}

TEST(LineBuffer, SplitAndCoalescedLinesComeOutWhole)
{
    struct Case
    {
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        size_t left;
    } cases[] = {
        {{"{\"a\"", ":1}", "\n"}, {"{\"a\":1}\n"}, 0},
        {{"one\ntwo\nthr", "ee\n"}, {"one\n", "two\n", "three\n"}, 0},
        {{"x\n\n"}, {"x\n", "\n"}, 0},
        {{"no line feed yet"}, {}, 16},
        {{"", "a", "", "b\nc"}, {"ab\n"}, 1},
    };
    for (const auto& c : cases) {
        LineBuffer b;
        std::vector<std::string> lines;
        EXPECT_EQ(feedAll(b, c.pieces, lines), LineBuffer::Fed::Ok);
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(b.size(), c.left);
    }
}

TEST(LineBuffer, SpoiledStreamsAreRefusedAndNeverGrowTheBuffer)
{
    const std::string mib(LineBuffer::maxLine, 'x');
    struct Case
    {
        std::vector<std::string> pieces;
        LineBuffer::Fed last;
    } cases[] = {
        {{mib}, LineBuffer::Fed::Ok},                        // exactly the limit, still open
        {{mib, "y"}, LineBuffer::Fed::TooLong},              // one byte over
        {{"done\n" + mib, "y"}, LineBuffer::Fed::TooLong},   // the open tail counts, not whole lines
        {{mib, "y\n{}\n"}, LineBuffer::Fed::TooLong},        // the line ends in the piece that is over
        {{mib + "\n" + mib}, LineBuffer::Fed::Ok},           // a long line that ended, then another
        {{std::string("ab\0c\n", 5)}, LineBuffer::Fed::Nul}, // a NUL byte anywhere
    };
    for (const auto& c : cases) {
        LineBuffer b;
        std::vector<std::string> lines;
        EXPECT_EQ(feedAll(b, c.pieces, lines), c.last);
        EXPECT_LE(b.size(), LineBuffer::maxLine + 1);
    }
}

TEST(LineBuffer, ByteAtATimeKeepsEveryByte)
{
    const std::string text = "{\"id\":7,\"method\":\"mining.ping\"}\n{\"id\":8}\n";
    LineBuffer b;
    std::vector<std::string> lines;
    for (char c : text)
        feedAll(b, {std::string(1, c)}, lines);
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"id\":7,\"method\":\"mining.ping\"}\n", "{\"id\":8}\n"}));
}

} // namespace
