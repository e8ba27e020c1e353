/*
 * Tests APICommand::process by its exact reply texts for the status, stop, restart, pool switch,
 * log, purgecache and report commands. Settings come from useSettings and log output from
 * LogCapture. Malformed requests must get the unknown-command reply and log one line per cause.
 * Direct tests of setPoolsEnabled and poolSymbolFor cover the symbol lists and case matching
 * without live pools.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "api/apicommand.h"
#include "app/app.h"
#include "pools/istratum.h"
#include "tests/api/apitestutil.h"
#include "vlib/logging.h"

namespace {

// The single reply that every malformed request and every unknown word gets.
const std::string unknown = APICommand::unknownCommandReply;

// The word and params are inserted unescaped, e.g. cmd("log", "[\"x\"]") gives
// {"cmd":"log","params":["x"]}.
std::string cmd(const std::string& word, const std::string& params = "[]")
{
    return "{\"cmd\":\"" + word + "\",\"params\":" + params + "}";
}

// The flags are process-wide: a test that sets them puts them back.
struct QuitFlagsReset
{
    // The destructor also runs when an ASSERT returns from the test early.
    ~QuitFlagsReset()
    {
        App::quitRequested = false;
        App::restartRequested = false;
    }
};

TEST(APICommand, StatusReportsProcessVersionWhetherTheApiListensSettingsAndUptime)
{
    useSettings("{\"api\":true,\"apiport\":8080,\"apibind\":\"127.0.0.1\"}");
    // The reported uptime must lie between the two readings taken around the call.
    const int64_t before = App::status().uptime;
    const std::string reply = APICommand::process(cmd("status"));
    const int64_t after = App::status().uptime;
    vtjs::value v = vtjs::parse(reply);
    const std::string uptime = v["response"][0]["uptime"].asString();
    EXPECT_GE(std::stoll(uptime), before);
    EXPECT_LE(std::stoll(uptime), after);
    // "api" is false although the setting says true, because nothing listens yet.
    EXPECT_EQ(
        reply,
        "{\"result\":true,\"error\":null,\"response\":[{\"status\":\"Running\",\"running\":true,\"pid\":" +
            std::to_string(getpid()) +
            ",\"version\":\"1.0.3RC11\",\"api\":false,\"api_port\":8080,\"api_bind\":\"127.0.0.1\","
            "\"www\":false,\"www_port\":0,\"www_bind\":\"\",\"uptime\":" +
            uptime + "}]}");

    // "api" says whether the API listens, whatever the setting; the "www" fields say where the
    // status page is, which is where the API listens.
    api::start("127.0.0.1", 0);
    ASSERT_TRUE(api::isRunning());
    v = vtjs::parse(APICommand::process(cmd("status")))["response"][0];
    EXPECT_EQ(v["api"].asString(), "true");
    EXPECT_EQ(v["www"].asString(), "true");
    EXPECT_EQ(v["www_port"].asString(), std::to_string(api::listeningPort()));
    EXPECT_EQ(v["www_bind"].asString(), "127.0.0.1");
    useSettings("{\"api\":false}");
    // The setting is now false, yet "api" stays true while the server runs.
    EXPECT_EQ(vtjs::parse(APICommand::process(cmd("status")))["response"][0]["api"].asString(), "true");
    api::stop();

    // Defaults, and values of the wrong type count as missing.
    useSettings("{\"api\":\"yes\",\"apiport\":\"8080\"}");
    v = vtjs::parse(APICommand::process(cmd("status")));
    EXPECT_EQ(v["response"][0]["api"].asString(), "false");
    // With values of the wrong type, the port and bind fall back to 9123 and 0.0.0.0.
    EXPECT_EQ(v["response"][0]["api_port"].asString(), "9123");
    EXPECT_EQ(v["response"][0]["api_bind"].asString(), "0.0.0.0");
    EXPECT_EQ(v["response"][0]["www"].asString(), "false");
    EXPECT_EQ(v["response"][0]["www_port"].asString(), "0");
}

// Anyone who reaches the API can send bad requests without end: each cause is logged once.
TEST(APICommand, MalformedRequestsGetTheErrorReplyAndOneLinePerCause)
{
    // Without timestamps, the captured lines compare as plain text.
    logTimestamps = false;
    const std::string notJson = "the request is not JSON", notObject = "the request is no JSON object",
                      noWord = "the request has no \"cmd\" word", noParams = "the request has no \"params\" array";
    // Scalar cmd values (5, null, true) count as an unknown word and log nothing, while an object
    // or array counts as a missing word.
    struct Case
    {
        std::string request;
        std::string cause; // of the error line; none for an unknown word
    } cases[] = {
        {"not json", notJson},
        {"", notJson},
        {"{\"cmd\":\"status\",\"params\":[", notJson},
        {"[1,2]", notObject},
        {"\"status\"", notObject},
        {"{}", noWord},
        {"{\"params\":[]}", noWord},
        {"{\"cmd\":{},\"params\":[]}", noWord},
        {"{\"cmd\":[\"status\"],\"params\":[]}", noWord},
        {"{\"cmd\":\"status\"}", noParams},
        {"{\"cmd\":\"status\",\"params\":{}}", noParams},
        {"{\"cmd\":\"status\",\"params\":\"x\"}", noParams},
        {cmd("STATUS"), ""},
        {cmd("status "), ""},
        {cmd("nothing"), ""},
        {"{\"cmd\":5,\"params\":[]}", ""},
        {"{\"cmd\":null,\"params\":[]}", ""},
        {"{\"cmd\":true,\"params\":[]}", ""},
    };
    std::vector<std::string> expected;
    for (const std::string& cause : {notJson, notObject, noWord, noParams})
        expected.push_back("error|APICommand::process " + cause +
                           " (answered \"Unknown command\"; not logged again)");
    LogCapture log;
    // 100 rounds of 18 cases must still leave exactly four lines, one per cause.
    for (int round = 0; round < 100; ++round)
        for (const auto& c : cases)
            ASSERT_EQ(APICommand::process(c.request), unknown) << c.request;
    std::vector<std::string> lines = log.leveled();
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected) << allText(log);
    // Other members are ignored.
    EXPECT_NE(APICommand::process("{\"x\":1,\"params\":[],\"cmd\":\"status\"}"), unknown);
}

TEST(APICommand, StopAndRestartAnswerThenRaiseTheFlags)
{
    QuitFlagsReset reset;
    logTimestamps = false;
    LogCapture log;
    EXPECT_EQ(APICommand::process(cmd("stop")),
              "{\"result\":true,\"error\":null,\"response\":[{\"pid\":" + std::to_string(getpid()) + "}]}");
    EXPECT_TRUE(App::quitRequested);
    EXPECT_FALSE(App::restartRequested);
    // The leading "|" shows an entry logged without a level tag.
    EXPECT_EQ(log.leveled(), std::vector<std::string>{"|Received STOP command. Exiting..."});

    // Cleared first, so the check below sees the restart command raise the flag again.
    App::quitRequested = false;
    EXPECT_EQ(APICommand::process(cmd("restart", "[1]")), "{\"result\":true,\"error\":null}");
    EXPECT_TRUE(App::quitRequested);
    EXPECT_TRUE(App::restartRequested);
}

TEST(APICommand, PoolSwitchListsAcceptedAndUnknownSymbols)
{
    std::vector<std::pair<AString, bool>> calls;
    // Stands in for the pool manager: records each call, and reports RVN and ETC as known.
    const APICommand::PoolSwitch known = [&](const AString& sym, bool on) {
        calls.emplace_back(sym, on);
        return sym == "RVN" || sym == "ETC";
    };
    auto run = [&](bool enable, const std::string& params) {
        return APICommand::setPoolsEnabled(enable, vtjs::parse(params).elements(), known);
    };
    logTimestamps = false;
    LogCapture log;
    EXPECT_EQ(run(true, "[\"RVN\",5,\"XYZ\"]"), "{\"result\":true,\"error\":null,\"response\":[{\"ok\":["
                                                "\"RVN\"],\"fail\":[],\"unknown\":[\"XYZ\"]}]}");
    // Only symbols that were switched get a log line.
    EXPECT_EQ(log.leveled(), std::vector<std::string>{"|[RVN] enabled via API call"});
    // The number 5 never reaches the switch; an unknown symbol is still offered to it.
    EXPECT_EQ(calls, (std::vector<std::pair<AString, bool>>{{"RVN", true}, {"XYZ", true}}));

    // Duplicates stay, in the order given; non-strings are in no list.
    EXPECT_EQ(run(false, "[\"ETC\",\"A\",\"ETC\",null,{},\"A\"]"),
              "{\"result\":true,\"error\":null,\"response\":[{\"ok\":[\"ETC\",\"ETC\"],\"fail\":[],"
              "\"unknown\":[\"A\","
              "\"A\"]}]}");
    EXPECT_NE(allText(log).find("[ETC] disabled via API call"), std::string::npos);

    LogCapture quiet;
    EXPECT_EQ(run(true, "[]"),
              "{\"result\":true,\"error\":null,\"response\":[{\"ok\":[],\"fail\":[],\"unknown\":[]}]}");
    // An empty list answers with three empty lists and logs nothing.
    EXPECT_TRUE(quiet.texts().empty());

    // Texts from outside stay valid JSON in the reply.
    const std::string odd = run(true, "[\"a\\u0001b\\n\\\"\"]");
    ASSERT_TRUE(vtjs::isValid(odd)) << odd;
    EXPECT_EQ(vtjs::parse(odd)["response"][0]["unknown"][0].asString(), "a\x01"
                                                                        "b\n\"");

    // Through the dispatcher, without pools every symbol is unknown.
    EXPECT_EQ(
        APICommand::process(cmd("disablepool", "[\"RVN\"]")),
        "{\"result\":true,\"error\":null,\"response\":[{\"ok\":[],\"fail\":[],\"unknown\":[\"RVN\"]}]}");
}

// A pool connection that never connects.
class IdlePool : public IStratum
{
public:
    IdlePool(const AString& symbol, bool alien) : IStratum("sha256", symbol, "pool.example", 3333, alien) {}
    void requestDisconnect() override {}
    void submit(DeviceJob*) override {}
};

TEST(APICommand, SymbolsNameTheirPoolWithoutRegardToCase)
{
    // RVN and rvn differ only in case, to show that an exact match wins.
    std::vector<std::shared_ptr<IStratum>> pools = {
        std::make_shared<IdlePool>("alien", true), std::make_shared<IdlePool>("RVN", false),
        std::make_shared<IdlePool>("rvn", false), std::make_shared<IdlePool>("ETCX", false)};
    // An exact match returns that pool, a match ignoring case returns the pool's own spelling, and
    // no match returns the input unchanged ("etc" does not match "ETCX").
    EXPECT_EQ(poolSymbolFor("RVN", pools), "RVN");
    EXPECT_EQ(poolSymbolFor("rvn", pools), "rvn");
    EXPECT_EQ(poolSymbolFor("Rvn", pools), "RVN");
    EXPECT_EQ(poolSymbolFor("etcx", pools), "ETCX");
    EXPECT_EQ(poolSymbolFor("etc", pools), "etc");
    EXPECT_EQ(poolSymbolFor("ALIEN", pools), "ALIEN"); // the alien pool is never switched
}

TEST(APICommand, LogReturnsTheHistoryNewestFirst)
{
    logTimestamps = false;
    LogCapture capture; // keeps the history long enough
    logInfo("older line");
    logWarning("colour \x1b[31mred\x1b[0m and a control byte \x01");
    // The two newest entries, newest first, which supply the ids used below.
    const LogHistory newest = copyLogHistory(2);
    const LogEntry& top = newest.entries[0];

    vtjs::value all = vtjs::parse(APICommand::process(cmd("log")));
    ASSERT_TRUE(all.isArray());
    // The entry keeps its colour codes and control byte only in escaped form inside the message.
    EXPECT_EQ(vtjs::stringify(all[0]), "{\"tag\":\"" + top.level + "\",\"message\":\"" +
                                           vtjs::escape(top.text) + "\",\"hash\":\"" + top.id + "\"}");
    EXPECT_EQ(all[1]["message"].asString(), "older line");
    EXPECT_EQ(all[1]["tag"].asString(), "info");
    const size_t count = all.asArray().size();

    // With an id, only entries newer than it come back: the newest id gives [], and the one before
    // it gives just the newest entry.
    EXPECT_EQ(APICommand::process(cmd("log", "[\"" + top.id + "\"]")), "[]");
    EXPECT_EQ(APICommand::process(cmd("log", "[\"" + newest.entries[1].id + "\"]")),
              "[" + vtjs::stringify(all[0]) + "]");
    // An unknown id, a non-string or an extra param each give back the whole history.
    for (const char* params : {"[\"zzzzzzzz\"]", "[5]", "[null,\"x\"]"})
        EXPECT_EQ(vtjs::parse(APICommand::process(cmd("log", params))).asArray().size(), count) << params;
}

TEST(APICommand, PurgeCacheReportsTheDroppedBytes)
{
    const std::string empty =
        "{\"result\":true,\"error\":null,\"response\":[{\"firmware\":0,\"miningmanager\":0,"
        "\"stratummanager\":0}]}";
    // The first call empties whatever earlier tests cached, so the second reports 0 for each
    // cache.
    APICommand::process(cmd("purgecache"));
    EXPECT_EQ(APICommand::process(cmd("purgecache")), empty);
    EXPECT_EQ(APICommand::emptyReply(), "{\"result\":true,\"error\":null,\"response\":[{}]}");
}

TEST(APICommand, ReportCommandsAnswerInTheEnvelope)
{
    const std::string none = "{\"result\":true,\"error\":null,\"response\":[]}";
    // Without devices or pools, the list commands answer with an empty response array.
    EXPECT_EQ(APICommand::process(cmd("listdevice")), none);
    EXPECT_EQ(APICommand::process(cmd("listpool")), none);
    vtjs::value sys = vtjs::parse(APICommand::process(cmd("infosystem")));
    EXPECT_EQ(sys["response"].asArray().size(), 1u);
    EXPECT_EQ(sys["response"][0]["sw"].asString(), "1.0.3RC11");
    vtjs::value fw = vtjs::parse(APICommand::process(cmd("listfirmware")));
    EXPECT_EQ(fw["result"].asString(), "true");
}

} // namespace
