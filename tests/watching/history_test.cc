#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>

#include "watching/history.h"
#include "api/httpapi.h"
#include "tests/api/apitestutil.h"
#include "vlib/json/vtjs.h"

namespace {

constexpr int64_t day = 24 * 3600;
constexpr int64_t t0 = 1'800'000'000 / 60 * 60; // a minute's start

constexpr double provenRate = 1e9; // what each board's accepted shares prove
// A hash rate as a sample keeps it: to about 4 significant digits (13 bits).
constexpr double rateTolerance = 1.0 / 8192;

// A rig of n boards after minute m, each holding work all the while: every board finds one share a
// minute, board 0 one rejected too.
RigFigures rigAt(int n, int64_t m)
{
    RigFigures rig;
    for (int i = 0; i < n; ++i) {
        BoardFigures b;
        b.serial = "VT01-" + std::to_string(i);
        b.algorithm = "sha256";
        b.hashrate = 1e9 + i;
        b.temperature = 40 + i / 2.0;
        b.shares = {uint64_t(m), i == 0 ? uint64_t(m) : 0, 0, uint64_t(m * 60 * provenRate), uint64_t(m * 60000)};
        rig.boards.push_back(b);
    }
    sumBoards(rig);
    rig.shares = {uint64_t(n * m), uint64_t(m), 0, uint64_t(n * m * 60 * provenRate)};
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
    EXPECT_NEAR(rig.back()["hashrate"].asDouble(), 64e9 + 2016, 64e9 * rateTolerance);
    EXPECT_NEAR(rig.back()["proven"].asDouble(), 64 * provenRate, 64 * provenRate * rateTolerance);
    const auto devices = h["devices"].elements();
    ASSERT_EQ(devices.size(), 64u);
    EXPECT_EQ(devices[3]["serial"].asString(), "VT01-3");
    EXPECT_EQ(devices[3]["algorithm"].asString(), "sha256");
    const auto samples = devices[3]["samples"].elements();
    ASSERT_EQ(samples.size(), 1440u);
    EXPECT_EQ(samples.back()["accepted"].asInt(), 1);
    EXPECT_NEAR(samples.back()["hashrate"].asDouble(), 1e9 + 3, 1e9 * rateTolerance);
    EXPECT_NEAR(samples.back()["proven"].asDouble(), provenRate, provenRate * rateTolerance);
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
    // The hashes proven since the sample before, over the four minutes since it: no jump after a gap.
    const auto kept = h["devices"].elements()[0]["samples"].elements();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_NEAR(kept[1]["proven"].asDouble(), provenRate, provenRate * rateTolerance);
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

// A minute's proven rate is the hashes accepted in it over the seconds its boards held work in it:
// a board back after minutes away, or mining half a minute, proves the rate it mined at, and the rig the
// sum of its boards' rates, those the history leaves out included.
TEST(History, AMinuteProvesOverTheSecondsMinedInIt)
{
    History history(1);
    // (serial, accepted hashes, milliseconds mined) since the start, per reading.
    const auto rigOf = [](const std::vector<std::tuple<const char*, double, uint64_t>>& boards) {
        RigFigures rig;
        for (const auto& [serial, hashes, minedMs] : boards) {
            BoardFigures b;
            b.serial = serial;
            b.shares = {0, 0, 0, uint64_t(hashes), minedMs};
            rig.boards.push_back(b);
        }
        return rig;
    };
    history.sample(t0, [] { return RigFigures{}; });
    // A mines minute 1 whole; B (left out: the history keeps one board) half of it, at twice the rate.
    history.sample(t0 + 60, [&] { return rigOf({{"A", 60 * provenRate, 60000}, {"B", 30 * 2 * provenRate, 30000}}); });
    // Both away for six minutes; back for the last 20 s of minute 8.
    history.sample(t0 + 480, [&] {
        return rigOf({{"A", 80 * provenRate, 80000}, {"B", 50 * 2 * provenRate, 50000}});
    });
    const vtjs::value h = parsed(history.json(t0 + 480, 1440));
    const auto a = h["devices"].elements()[0]["samples"].elements();
    ASSERT_EQ(a.size(), 2u);
    const auto rig = h["rig"].elements();
    ASSERT_EQ(rig.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NEAR(a[i]["proven"].asDouble(), provenRate, provenRate * rateTolerance) << i;
        EXPECT_NEAR(rig[i]["proven"].asDouble(), 3 * provenRate, 3 * provenRate * rateTolerance) << i;
    }
    // A minute in which no board held work proves nothing.
    history.sample(t0 + 540, [&] { return rigOf({{"A", 80 * provenRate, 80000}}); });
    EXPECT_EQ(parsed(history.json(t0 + 540, 1))["rig"].elements()[0]["proven"].asDouble(), 0);
}

// More boards than the history keeps: the ones it has stay, whole; a newcomer waits for a ring that is
// not of this minute, and its first sample, like that of a forgotten board that returns, counts from
// its count then. Every board finds one share a minute.
TEST(History, PastItsBoundKeepsTheBoardsOfThisMinuteAndCountsNewcomersFromThen)
{
    History history(2);
    const auto rigOf = [](const std::vector<std::string>& serials, int64_t m) {
        RigFigures rig;
        for (const std::string& serial : serials) {
            BoardFigures b;
            b.serial = serial;
            b.algorithm = "blake2s";
            b.shares = {uint64_t(m), 0, 0};
            rig.boards.push_back(b);
        }
        return rig;
    };
    // The boards present each minute: A and B first; C, listed first from minute 2, is left out while A
    // and B are there; B leaves and C takes its place; B comes back and waits; A leaves and B takes its
    // place.
    std::vector<std::vector<std::string>> present(10, {"C", "A", "B"});
    present[1] = {"A", "B"};
    for (int m = 10; m < 14; ++m)
        present.push_back({"A", "C"});
    for (int m = 14; m < 16; ++m)
        present.push_back({"B", "A", "C"});
    for (int m = 16; m < 18; ++m)
        present.push_back({"B", "C"});
    const auto counts = [&](int64_t now) { // each board's accepted shares a minute
        std::map<std::string, std::vector<int>> out;
        for (const auto& device : parsed(history.json(now, 1440))["devices"].elements())
            for (const auto& sample : device["samples"].elements())
                out[device["serial"].asString()].push_back(sample["accepted"].asInt());
        return out;
    };
    using Counts = std::map<std::string, std::vector<int>>;
    history.sample(t0, [] { return RigFigures{}; });
    for (int m = 1; m < int(present.size()); ++m) {
        history.sample(t0 + 60 * m, [&] { return rigOf(present[size_t(m)], m); });
        if (m == 15) { // B forgotten at minute 10, C kept from minute 10 on
            EXPECT_EQ(counts(t0 + 60 * m), (Counts{{"A", std::vector<int>(15, 1)}, {"C", std::vector<int>(6, 1)}}));
        }
    }
    // A forgotten at minute 16; B back from minute 16 on, counted from its count at minute 15.
    EXPECT_EQ(counts(t0 + 60 * int(present.size())), (Counts{{"B", {1, 1}}, {"C", std::vector<int>(8, 1)}}));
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
