#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "watching/history.h"
#include "api/httpapi.h"
#include "tests/api/apitestutil.h"
#include "vlib/json/vtjs.h"

namespace {

constexpr int64_t day = 24 * 3600;
constexpr int64_t t0 = 1'800'000'000 / 60 * 60; // a minute's start

// A rig of n boards after minute m: every board finds one share a minute, board 0 one rejected too.
RigFigures rigAt(int n, int64_t m)
{
    RigFigures rig;
    for (int i = 0; i < n; ++i) {
        BoardFigures b;
        b.serial = "VT01-" + std::to_string(i);
        b.algorithm = "sha256";
        b.hashrate = 1e9 + i;
        b.temperature = 40 + i / 2.0;
        b.shares = {uint64_t(m), i == 0 ? uint64_t(m) : 0, 0};
        rig.boards.push_back(b);
    }
    sumBoards(rig);
    rig.shares = {uint64_t(n * m), uint64_t(m), 0};
    return rig;
}

vtjs::value parsed(const std::string& text)
{
    EXPECT_TRUE(vtjs::isValid(text)) << text.substr(0, 300);
    return vtjs::parse(text);
}

TEST(History, KeepsTheLastDayOfSixtyFourBoardsInUnderOneMebibyte)
{
    History history;
    int64_t m = 0;
    for (int64_t now = t0; now <= t0 + day + 3600; now += 60, ++m)
        history.sample(now + 1, [&] { return rigAt(64, m); });
    const int64_t now = t0 + day + 3600 + 30;
    const vtjs::value h = parsed(history.json(now, 1440));
    EXPECT_EQ(h["interval"].asInt(), 60);
    EXPECT_EQ(h["minutes"].asInt(), 1440);
    EXPECT_EQ(h["now"].asLong(), now);
    const auto rig = h["rig"].elements();
    ASSERT_EQ(rig.size(), 1440u);
    EXPECT_EQ(rig.back()["time"].asLong(), t0 + day + 3600);
    EXPECT_EQ(rig.front()["time"].asLong(), t0 + day + 3600 - 1439 * 60);
    EXPECT_EQ(rig.back()["accepted"].asInt(), 64);
    EXPECT_EQ(rig.back()["rejected"].asInt(), 1);
    EXPECT_EQ(rig.back()["dropped"].asInt(), 0);
    EXPECT_DOUBLE_EQ(rig.back()["temperature"].asDouble(), 71.5);
    EXPECT_NEAR(rig.back()["hashrate"].asDouble(), 64e9 + 2016, 64e9 * 1e-6);
    const auto devices = h["devices"].elements();
    ASSERT_EQ(devices.size(), 64u);
    EXPECT_EQ(devices[3]["serial"].asString(), "VT01-3");
    EXPECT_EQ(devices[3]["algorithm"].asString(), "sha256");
    const auto samples = devices[3]["samples"].elements();
    ASSERT_EQ(samples.size(), 1440u);
    EXPECT_EQ(samples.back()["accepted"].asInt(), 1);
    EXPECT_DOUBLE_EQ(samples.back()["temperature"].asDouble(), 41.5);
    EXPECT_EQ(parsed(history.json(now, 5))["rig"].elements().size(), 5u);
    EXPECT_LE(history.memoryBytes(), size_t(1) << 20);
}

TEST(History, LeavesOutMinutesWithoutSampleAndForgetsTheOldestBoardPastItsBound)
{
    History history(2);
    history.sample(t0, [] { return RigFigures{}; }); // notes the minute only
    history.sample(t0 + 60, [] { return rigAt(2, 1); });
    history.sample(t0 + 90, [] { return rigAt(2, 2); });  // same minute: no sample
    history.sample(t0 + 300, [] { return rigAt(1, 5); }); // VT01-1 left; minutes 2-4 had no pass
    const vtjs::value h = parsed(history.json(t0 + 300, 1440));
    const auto rig = h["rig"].elements();
    ASSERT_EQ(rig.size(), 2u);
    EXPECT_EQ(rig[0]["time"].asLong(), t0 + 60);
    EXPECT_EQ(rig[1]["time"].asLong(), t0 + 300);
    EXPECT_EQ(rig[1]["accepted"].asInt(), 3); // 5 since the start less 2 at the sample before
    auto devices = h["devices"].elements();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[1]["samples"].elements().size(), 1u); // the board that left keeps its ring
    // A third serial beyond the bound of two forgets VT01-1, sampled longest ago; VT01-1 back counts anew.
    RigFigures three = rigAt(1, 6);
    three.boards[0].serial = "VT01-new";
    history.sample(t0 + 360, [&] { return three; });
    devices = parsed(history.json(t0 + 360, 1440))["devices"].elements();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["serial"].asString(), "VT01-0");
    EXPECT_EQ(devices[1]["serial"].asString(), "VT01-new");
    // An empty rig has no temperature; a clock that went back takes no second sample of a minute.
    history.sample(t0 + 420, [] { return RigFigures{}; });
    history.sample(t0 + 400, [] { return rigAt(1, 9); });
    const auto last = parsed(history.json(t0 + 420, 1))["rig"].elements();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_TRUE(last[0]["temperature"].isNull());
    // A reply asked for in a minute before its sample is made again once the sample is there.
    EXPECT_TRUE(parsed(history.json(t0 + 480, 1))["rig"].elements().empty());
    history.sample(t0 + 480, [] { return rigAt(1, 10); });
    EXPECT_EQ(parsed(history.json(t0 + 485, 1))["rig"].elements().size(), 1u);
}

TEST(History, WritesHostileSerialsAsJsonText)
{
    History history;
    RigFigures rig = rigAt(1, 1);
    rig.boards[0].serial = "a\"b\\c\nd</script>";
    rig.boards[0].algorithm = "x\"\\\n";
    history.sample(t0, [] { return RigFigures{}; });
    history.sample(t0 + 60, [&] { return rig; });
    const auto devices = parsed(history.json(t0 + 60, 10))["devices"].elements();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["serial"].asString(), "a\"b\\c\nd</script>");
    EXPECT_EQ(devices[0]["algorithm"].asString(), "x\"\\\n");
}

// The main loop samples while the API's worker reads.
TEST(History, IsReadWhileItIsSampled)
{
    History history;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done)
            EXPECT_TRUE(vtjs::isValid(history.json(t0 + day, 1440)));
    });
    for (int64_t m = 0; m < 600; ++m)
        history.sample(t0 + m * 60, [&] { return rigAt(8, m); });
    done = true;
    reader.join();
}

using HistoryRoute = ApiServer;

TEST_F(HistoryRoute, AnswersTheWantedMinutesAndRefusesOthers)
{
    useSettings("{}");
    struct Case
    {
        const char* target;
        long status;
        int minutes;
    } cases[] = {
        {"/history", 200, 1440},
        {"/history?minutes=1", 200, 1},
        {"/history?minutes=1440", 200, 1440},
        {"/history/?minutes=60", 200, 60},
        {"/history?minutes=0", 400, 0},
        {"/history?minutes=1441", 400, 0},
        {"/history?minutes=abc", 400, 0},
        {"/history?minutes=", 400, 0},
        {"/history?minutes=5x", 400, 0},
        {"/history?minutes=-5", 400, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const HttpReply r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 400) {
            EXPECT_EQ(r.body, "{ \"code\":400, \"error\":\"Bad Request\"}");
            continue;
        }
        const vtjs::value h = parsed(r.body);
        EXPECT_EQ(h["minutes"].asInt(), c.minutes);
        EXPECT_TRUE(h["rig"].isArray());
        EXPECT_TRUE(h["devices"].isArray());
    }
}

TEST_F(HistoryRoute, AsksForCredentialsLikeEveryRoute)
{
    useSettings("{\"apiuser\":\"watch\",\"apipass\":\"s3cret\"}");
    for (const char* target : {"/history", "/metrics"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(target).status, 401);
        EXPECT_EQ(get(target, {"Authorization: Basic " + std::string(base64Encode("watch:s3cret"))}).status,
                  200);
    }
    useSettings("{}");
}

} // namespace
