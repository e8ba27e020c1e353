/*
 * Checks the exact texts that the stratummsg builders produce, for the mining.* dialect and for
 * the login dialect, against literal expected strings. The first test fixes spacing, field order,
 * and the padding of numbers to eight hex digits: for example, 0x5f5e100 becomes "05f5e100". Among
 * these cases, only the ping text ends in a line end. The second test checks that quotes,
 * backslashes, line ends and control bytes in the arguments come out JSON-escaped, so a value
 * cannot end its string early.
 */
#include <gtest/gtest.h>

#include "pools/stratummessages.h"

namespace {

TEST(StratumMessages, TextsAreByteForByte)
{
    struct Case
    {
        AString made;
        const char* expected;
    } cases[] = {
        {stratummsg::subscribe(),
         R"({"id": 1, "method": "mining.subscribe", "params": ["veltra-cli/1.0.3RC11"]})"},
        {stratummsg::authorize("w.1;rig", "qz"),
         R"({"id": 2, "method": "mining.authorize", "params": ["w.1;rig", "qz"]})"},
        {stratummsg::ping(), "{\"id\":6,\"method\":\"mining.ping\",\"params\":[]}\n"},
        {stratummsg::pong(7), R"({"id":7,"result":"pong","error":null})"},
        {stratummsg::submit("w", "j1", "0a000000", 0x5f5e100, 0xdeadbeef, 44, "VT01A"),
         R"({"method": "mining.submit", "params": ["w", "j1", "0a000000", "05f5e100", "deadbeef"], "id":44, "did":"VT01A"})"},
        {stratummsg::submitAlien("w", "j1", "00", 1, 2, 53),
         R"({"method": "mining.submit", "params": ["w", "j1", "00", "00000001", "00000002"], "id":53 })"},
        {stratummsg::login("w", "x"),
         R"({"method": "login", "params": {"login": "w", "pass": "x", "agent": "veltra-cli/1.0.3RC11"}, "id": 1})"},
        {stratummsg::loginSubmit("s1", "j2", "0011", "ff", 45),
         R"({"method": "submit", "params": { "id": "s1", "job_id": "j2", "nonce": "0011", "result": "ff" }, "id":45 })"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.made, c.expected);
}

TEST(StratumMessages, ValuesCannotBreakOutOfTheirStrings)
{
    EXPECT_EQ(stratummsg::authorize("a\",\"b", "p\\\n"),
              R"({"id": 2, "method": "mining.authorize", "params": ["a\",\"b", "p\\\n"]})");
    EXPECT_EQ(
        stratummsg::loginSubmit("\x01", "j\"", "", "", 1),
        R"({"method": "submit", "params": { "id": "\u0001", "job_id": "j\"", "nonce": "", "result": "" }, "id":1 })");
}

} // namespace
