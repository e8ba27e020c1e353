// Pool list parsing, host validation and the "stratum.cache" text.
#include <gtest/gtest.h>

#include "pools/poollist.h"
#include "vlib/logging.h"

namespace {

// One element with the given members replaced ("KEY": VALUE pairs as JSON text, or removed with "-KEY").
std::string element(const std::vector<std::pair<std::string, std::string>>& changes)
{
    // The defaults form a record that is kept, and each case changes only what it names, so a
    // refusal points at that change.
    std::vector<std::pair<std::string, std::string>> members = {{"algo", "\"sha256\""},
                                                                {"name", "\"Pool\""},
                                                                {"symbol", "\"BTC\""},
                                                                {"host", "\"pool.example.org\""},
                                                                {"profitability_unit", "\"G\""},
                                                                {"port", "3333"},
                                                                {"profitability", "1.5"},
                                                                {"status", "\"online\""},
                                                                {"diff", "12.5"}};
    for (const auto& change : changes) {
        const auto& key = change.first; // a plain reference: clang 14 lambdas cannot capture bindings
        const auto& value = change.second;
        // A leading '-' removes the member named by the rest of the key. The value is ignored, so
        // the cases pass an empty one.
        if (key[0] == '-') {
            std::erase_if(members, [&](const auto& m) { return m.first == key.substr(1); });
            continue;
        }
        // A replaced member keeps its position, and an unknown key is appended after the defaults.
        auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
        if (it != members.end())
            it->second = value;
        else
            members.emplace_back(key, value);
    }
    std::string text = "{";
    for (const auto& [key, value] : members)
        text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":" + value);
    return text + "}";
}

std::string list(const std::string& elements)
{
    // The elements go inside a version 2 stratums array, the layout poolCacheText writes.
    return "{\"version\":\"2\",\"stratums\":[" + elements + "]}";
}

TEST(PoolList, TextsThatAreNoPoolList)
{
    // Empty text, plain error text, broken or truncated JSON, an object without stratums, and a
    // stratums member that is no array all give no list.
    for (const char* text : {"", "Could not resolve host", "{", "}{", "{}", "[]", "{\"stratums\":{}}",
                             "{\"stratums\":\"x\"}", "{\"stratums\": [ {\"algo\": "})
        EXPECT_FALSE(parsePoolList(text)) << text;
    // An empty array still counts as a list, and no version member is needed.
    auto empty = parsePoolList("{\"stratums\":[]}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
}

TEST(PoolList, ElementsAreReadOrSkipped)
{
    logHistoryLimit = 50; // the refusals are read back from the history
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> changes;
        bool kept;
        // Runs only when the element was kept.
        std::function<void(const PoolRecord&)> check = {};
        const char* warning = nullptr; // the newest log line, when the refusal is warned about
    };
    // The cases mark the edges. A port or figure given as text is read if it parses, and the unit
    // keeps its first letter and gives G when empty. Only the exact lowercase "online" sets
    // online, and a symbol may have 31 characters but not 32. A port must be a whole number from 1
    // to 65535; as a number it may take exponent form, as text it may not.
    std::vector<Case> cases = {
        {"complete",
         {},
         true,
         [](const PoolRecord& r) {
             EXPECT_EQ(r.algo, "sha256");
             EXPECT_EQ(r.name, "Pool");
             EXPECT_EQ(r.symbol, "BTC");
             EXPECT_EQ(r.host, "pool.example.org");
             EXPECT_EQ(r.port, 3333);
             EXPECT_EQ(r.profitabilityUnit, 'G');
             EXPECT_DOUBLE_EQ(r.profitability, 1.5);
             EXPECT_TRUE(r.online);
             EXPECT_DOUBLE_EQ(r.coinDifficulty, 12.5);
         }},
        {"port as digits text",
         {{"port", "\"4444\""}},
         true,
         [](const PoolRecord& r) { EXPECT_EQ(r.port, 4444); }},
        {"figures as text",
         {{"profitability", "\"2.25\""}, {"diff", "\"7\""}},
         true,
         [](const PoolRecord& r) {
             EXPECT_DOUBLE_EQ(r.profitability, 2.25);
             EXPECT_DOUBLE_EQ(r.coinDifficulty, 7);
         }},
        {"empty unit",
         {{"profitability_unit", "\"\""}},
         true,
         [](const PoolRecord& r) { EXPECT_EQ(r.profitabilityUnit, 'G'); }},
        {"long unit",
         {{"profitability_unit", "\"Mh\""}},
         true,
         [](const PoolRecord& r) { EXPECT_EQ(r.profitabilityUnit, 'M'); }},
        {"no status", {{"-status", ""}}, true, [](const PoolRecord& r) { EXPECT_FALSE(r.online); }},
        {"status in capitals",
         {{"status", "\"Online\""}},
         true,
         [](const PoolRecord& r) { EXPECT_FALSE(r.online); }},
        {"status object", {{"status", "{}"}}, true, [](const PoolRecord& r) { EXPECT_FALSE(r.online); }},
        {"symbol as number",
         {{"symbol", "42"}},
         true,
         [](const PoolRecord& r) { EXPECT_EQ(r.symbol, "42"); }},
        {"symbol of 31", {{"symbol", "\"" + std::string(31, 'S') + "\""}}, true},
        {"no diff", {{"-diff", ""}}, false},
        {"no algo", {{"-algo", ""}}, false},
        {"host object", {{"host", "{}"}}, false},
        {"port without digits", {{"port", "\"abc\""}}, false},
        {"port 0", {{"port", "0"}}, false},
        {"port 65536",
         {{"port", "65536"}},
         false,
         {},
         "[BTC](sha256) at pool.example.org:65536 refused: unusable port"},
        {"port 1e20",
         {{"port", "1e20"}},
         false,
         {},
         "[BTC](sha256) at pool.example.org:1e20 refused: unusable port"},
        {"port with a fraction",
         {{"port", "3333.5"}},
         false,
         {},
         "pool.example.org:3333.5 refused: unusable port"},
        {"port text 1e20", {{"port", "\"1e20\""}}, false},
        {"port as a whole number's exponent form",
         {{"port", "3.333e3"}},
         true,
         [](const PoolRecord& r) { EXPECT_EQ(r.port, 3333); }},
        {"symbol with an escape sequence",
         {{"symbol", "\"B\\u001b[2JTC\""}},
         false,
         {},
         "Pool list entry [B\\x1b[2JTC](sha256) at pool.example.org:3333 refused: unusable symbol"},
        {"symbol with a line feed", {{"symbol", "\"B\\nTC\""}}, false},
        {"host with scheme", {{"host", "\"stratum+tcp://pool.example.org\""}}, false},
        {"host with path", {{"host", "\"pool.example.org/x\""}}, false},
        {"host with port", {{"host", "\"pool.example.org:3333\""}}, false},
        {"unknown algorithm", {{"algo", "\"scrypt\""}}, false},
        {"algorithm of 64", {{"algo", "\"sha256" + std::string(58, 'x') + "\""}}, false},
        {"symbol of 32", {{"symbol", "\"" + std::string(32, 'S') + "\""}}, false},
        {"empty symbol", {{"symbol", "\"\""}}, false},
        {"symbol of the own pool", {{"symbol", "\"Alien\""}}, false},
        {"negative profitability", {{"profitability", "-1"}}, false},
        {"infinite profitability", {{"profitability", "\"-inf\""}}, false},
        {"infinite diff", {{"diff", "\"inf\""}}, false},
        {"profitability nan", {{"profitability", "\"nan\""}}, false},
        {"negative diff", {{"diff", "-3"}}, false},
        {"element no object", {}, false},
    };
    for (const Case& c : cases) {
        // The "element no object" case is picked by its name and puts the number 7 where an object
        // belongs. Every other case wraps one built element.
        std::string text = std::string(c.what) == "element no object" ? list("7") : list(element(c.changes));
        auto parsed = parsePoolList(text);
        ASSERT_TRUE(parsed) << c.what;
        // Each text has one element, so a case either keeps one record with no skip, or none with
        // one skip.
        ASSERT_EQ(parsed->entries.size(), c.kept ? 1u : 0u) << c.what;
        EXPECT_EQ(parsed->skipped, c.kept ? 0 : 1) << c.what;
        if (c.kept && c.check)
            c.check(parsed->entries[0]);
        if (c.warning) {
            // copyLogHistory lists the newest entry first, so front() is the refusal just logged.
            // Its text shows the host and port as written, with a control byte escaped as \x1b.
            const auto history = copyLogHistory(0).entries;
            ASSERT_FALSE(history.empty());
            EXPECT_NE(history.front().text.find(c.warning), std::string::npos) << history.front().text;
        }
    }
}

TEST(PoolList, OneBadElementLeavesTheOthers)
{
    // The middle element lacks diff, and the elements around it are kept in list order.
    auto parsed = parsePoolList(list(element({{"symbol", "\"A\""}}) + "," + element({{"-diff", ""}}) + "," +
                                     element({{"symbol", "\"C\""}})));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->entries.size(), 2u);
    EXPECT_EQ(parsed->entries[0].symbol, "A");
    EXPECT_EQ(parsed->entries[1].symbol, "C");
}

TEST(PoolList, Hosts)
{
    struct Case
    {
        const char* host;
        int32_t port;
        bool valid;
    } cases[] = {
        {"pool.example.org", 1, true},
        {"10.0.0.1", 65535, true},
        {"localhost", 3333, true},
        {"a-b.c", 80, true},
        {"", 3333, false},
        {"pool.example.org", 0, false},
        {"pool.example.org", -5, false},
        {"pool.example.org", 65536, false},
        {"-pool.org", 80, false},
        {"pool-.org", 80, false},
        {"pool..org", 80, false},
        {".pool.org", 80, false},
        {"pool.org.", 80, false},
        {"pool org", 80, false},
        {"http://pool.org", 80, false},
        {"pool.org/", 80, false},
        {"pool.org:80", 80, false},
        {"[::1]", 80, false},
        {"pool\n.org", 80, false},
    };
    // A host is refused for an empty label at either end or between dots, for a hyphen at a
    // label's edge, and for spaces or line feeds. A scheme, path, port or bracketed address also
    // refuses it. The port must lie in 1 to 65535.
    for (const Case& c : cases)
        EXPECT_EQ(isValidPoolHost(c.host, c.port), c.valid) << c.host << ":" << c.port;
    // A label may hold 63 characters but not 64.
    EXPECT_TRUE(isValidPoolHost(std::string(63, 'a') + ".org", 1));
    EXPECT_FALSE(isValidPoolHost(std::string(64, 'a') + ".org", 1));
    // A 254-character host is refused as well.
    EXPECT_FALSE(isValidPoolHost(std::string(254, 'a'), 1));
}

TEST(PoolList, CacheTextByteForByte)
{
    // The aggregate order is algo, name, symbol, host, port, unit, profitability, online and coin
    // difficulty, as the field checks above read them.
    PoolRecord a{"sha256", "Pool \"One\"", "BTC", "pool1.example.org", 3333, 'G', 1.5, true, 99.0};
    PoolRecord b{"keccak", "Two", "MAX", "10.0.0.2", 4444, 'M', 1234567.0000004, false, 5.0};
    // The copy writes every value as text and the status as online or offline. It writes order as
    // 1 and diff as 0.000000 whatever the record's difficulty. Profitability gets six decimals, so
    // 1234567.0000004 becomes 1234567.000000, and the quotes in a name are escaped.
    EXPECT_EQ(poolCacheText({a, b}),
              "{\"version\":\"2\",\"stratums\":["
              "{\"status\":\"online\",\"algo\":\"sha256\",\"name\":\"Pool \\\"One\\\"\",\"symbol\":\"BTC\","
              "\"host\":\"pool1.example.org\",\"port\":\"3333\",\"order\":\"1\",\"diff\":\"0.000000\","
              "\"profitability\":\"1.500000\",\"profitability_unit\":\"G\"},"
              "{\"status\":\"offline\",\"algo\":\"keccak\",\"name\":\"Two\",\"symbol\":\"MAX\","
              "\"host\":\"10.0.0.2\",\"port\":\"4444\",\"order\":\"1\",\"diff\":\"0.000000\","
              "\"profitability\":\"1234567.000000\",\"profitability_unit\":\"M\"}]}");
    // Read back, the copy gives the same pools with coin difficulty 0.
    auto back = parsePoolList(poolCacheText({a, b}));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->entries.size(), 2u);
    // The test expects equality even though the copy lost the difficulty of 99 and the 0.0000004
    // of profitability.
    EXPECT_EQ(back->entries[0], a);
    EXPECT_EQ(back->entries[1], b);
    EXPECT_DOUBLE_EQ(back->entries[0].coinDifficulty, 0);
    EXPECT_FALSE(back->entries[1].online);
    // No records still gives a complete list with an empty array.
    EXPECT_EQ(poolCacheText({}), "{\"version\":\"2\",\"stratums\":[]}");
}

} // namespace
