// The cloud registration client: its request, its endpoint fallback against the maker-services double,
// its machine key and its waits between failed attempts.
#include <gtest/gtest.h>

#include "maker/cloudmanager.h"
#include "tests/peers/makerservices.h"
#include "vlib/json/vtjs.h"
#include "vlib/sha256.h"

namespace {

// The request text is parsed back so that member order and JSON types are checked independently of
// spacing; the key lists compare order because memberList is expected to give members in the order
// of the text.
TEST(CloudManager, RequestCarriesTheMembersInOrderWithTheirJsonTypes)
{
    const vtjs::value request = vtjs::parse(CloudManager::buildRegisterRequest());
    std::vector<std::string> keys;
    for (const auto& member : request.memberList())
        keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "cmd", "params"}));
    EXPECT_TRUE(request["id"].isNumber());
    EXPECT_EQ(request["id"].asInt(), 1);
    EXPECT_EQ(request["cmd"].asString(), "miner.register");
    const vtjs::value params = request["params"];
    keys.clear();
    for (const auto& member : params.memberList())
        keys.push_back(member.first);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"version", "location", "key", "session", "user", "cloud", "uptime"}));
    EXPECT_EQ(params["version"].asString(), "1.0.3RC11");
    EXPECT_TRUE(params["cloud"].isBool());
    EXPECT_FALSE(params["cloud"].asBool());
    EXPECT_TRUE(params["uptime"].isNumber());
    // 64 characters is the length of a SHA-256 digest written in hex, the same form machineKeyFor
    // returns.
    EXPECT_EQ(params["key"].asString().size(), 64u);
}

TEST(CloudManager, MachineKeyIsTheDigestOfTheIdAndTheProductWord)
{
    // The expected key for an empty id is the digest of the 9-byte word alone, so an empty machine
    // id still yields a key.
    const std::string alone = sha256("veltracli", 9).toHex();
    EXPECT_EQ(machineKeyFor(""), alone) << "a missing machine id still gives a key";
    EXPECT_EQ(machineKeyFor(AString("\0tail", 5)), sha256("", 0).toHex()) << "cut at the first zero byte";
    // Two different ids must give different keys, so the id itself feeds the digest.
    EXPECT_NE(machineKeyFor("0123456789abcdef0123456789abcdef\n"),
              machineKeyFor("fedcba9876543210fedcba9876543210\n"));
    // machineKey reads the machine's own id, and two calls must agree.
    EXPECT_EQ(machineKey(), machineKey());
}

TEST(CloudManager, FailedAttemptsWaitLongerUpToAFewMinutes)
{
    // The expected values fit 5 * 2^(n-1) seconds; for n=4 that is 5*8 = 40.
    EXPECT_EQ(CloudManager::retryDelaySec(1), 5);
    EXPECT_EQ(CloudManager::retryDelaySec(2), 10);
    EXPECT_EQ(CloudManager::retryDelaySec(4), 40);
    // An attempt count this large would give a huge delay under doubling, so this checks that the
    // cap holds.
    EXPECT_EQ(CloudManager::retryDelaySec(50), CloudManager::maxRetrySec);
}

TEST(CloudManager, EndpointsAreTriedInOrderUntilOneAnswers200)
{
    MakerServices services;
    // Port 0 means the double failed to start.
    ASSERT_GT(services.port(), 0);
    // An address outside the maker's domain answers 404 with a body; a closed port does not answer.
    const AString outside = "http://127.0.0.1:" + std::to_string(services.port()) + "/elsewhere/";
    const AString closed = "http://127.0.0.1:1/";
    const AString inside = services.url("cp/");
    // Each case lists the endpoints in the order they are tried, an optional override of the
    // double's register answer, the expected result and how many register requests the double must
    // log over all endpoints. The third case shows that a 200 ends the fallback even with an empty
    // body. The fourth shows that the primary's 404 body still registers when the secondary's 200
    // is empty.
    struct Case
    {
        const char* what;
        std::vector<AString> endpoints;
        const char* registerBody; // null: the double's own answer
        bool registered;
        size_t registerRequests;
    } cases[] = {
        {"primary refuses, secondary answers", {outside, inside}, nullptr, true, 1},
        {"primary unreachable, secondary answers", {closed, inside}, nullptr, true, 1},
        {"primary answers 200 with nothing: secondary not tried", {inside, inside}, "", false, 1},
        {"a refusal's body counts when the secondary's 200 is empty", {outside, inside}, "", true, 1},
    };
    // The endpoint list is a process-wide static, so it is saved here and put back after the loop
    // for later tests.
    const auto saved = CloudManager::endpoints;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset clears the double's log and any served override, so each case counts only its own
        // requests.
        ASSERT_TRUE(services.reset());
        if (c.registerBody) {
            ASSERT_TRUE(services.serve("register", c.registerBody));
        }
        CloudManager::endpoints = c.endpoints;
        EXPECT_EQ(CloudManager::registerMiner(), c.registered);
        // The double's log is a JSON array of requests; only entries whose route is "register" are
        // counted.
        const vtjs::value log = vtjs::parse(services.requests());
        size_t registrations = 0;
        for (const vtjs::value& request : log.elements()) {
            if (request["route"].isString() && request["route"].asString() == "register")
                ++registrations;
        }
        EXPECT_EQ(registrations, c.registerRequests);
    }
    CloudManager::endpoints = saved;
}

} // namespace
