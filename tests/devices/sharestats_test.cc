#include <gtest/gtest.h>

#include <algorithm>

#include "devices/sharestats.h"

namespace {

constexpr double H = 4295032833.0; // the hashes of one accepted share: any figure the miner core gives
constexpr uint32_t NOW = 1800000000;
constexpr uint32_t LONG = 3600; // a board that has mined for an hour

// The seconds of each window mined by a board that has held work for the last mined seconds.
MinedSeconds minedFor(uint32_t mined)
{
    return {double(std::min(mined, 60u)), double(std::min(mined, 300u)), double(std::min(mined, 900u))};
}

ShareSample sent(uint32_t age)
{
    return {NOW - age, uint64_t(H), false};
}

ShareSample accepted(uint32_t age, double shares = 1)
{
    return {NOW - age, uint64_t(shares * H), true};
}

} // namespace

TEST(ShareStats, WindowsByAge)
{
    struct Case
    {
        const char* what;
        std::deque<ShareSample> samples;
        ShareStats expected;
        size_t kept;
    } cases[] = {
        {"empty", {}, {}, 0},
        {"one share sent and accepted 30 s ago",
         {sent(30), accepted(30)},
         {1, 0.2, 1.0 / 15, H / 60, H / 300, H / 900},
         2},
        {"exactly 60 s", {accepted(60, 2)}, {0, 0, 0, 2 * H / 60, 2 * H / 300, 2 * H / 900}, 1},
        {"61 s", {sent(61), accepted(61, 2)}, {0, 0.2, 1.0 / 15, 0, 2 * H / 300, 2 * H / 900}, 2},
        {"300 s", {accepted(300)}, {0, 0, 0, 0, H / 300, H / 900}, 1},
        {"301 s", {sent(301), accepted(301)}, {0, 0, 1.0 / 15, 0, 0, H / 900}, 2},
        {"900 s kept, 901 s gone", {accepted(901, 5), accepted(900)}, {0, 0, 0, 0, 0, H / 900}, 1},
        // The pool rejects every share: the board sent them, it proved nothing.
        {"sent, never accepted", {sent(200), sent(50), sent(10)}, {2, 0.6, 0.2, 0, 0, 0}, 3},
        {"all three windows",
         {accepted(800, 4), accepted(200, 2), sent(10), accepted(10), accepted(0)},
         {1, 0.2, 1.0 / 15, 2 * H / 60, 4 * H / 300, 8 * H / 900},
         5},
        // The clock went back: an event stamped later than now is very old in unsigned ages.
        {"future share first", {{NOW + 5, 1, true}, accepted(10)}, {0, 0, 0, H / 60, H / 300, H / 900}, 1},
        {"future share behind an older one",
         {accepted(10), {NOW + 5, uint64_t(3 * H), true}},
         {0, 0, 0, H / 60, H / 300, 4 * H / 900},
         2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex lock;
        ShareStats s = updateShareStats(lock, c.samples, NOW, minedFor(LONG));
        EXPECT_EQ(c.kept, c.samples.size());
        EXPECT_DOUBLE_EQ(c.expected.wu1, s.wu1);
        EXPECT_DOUBLE_EQ(c.expected.wu5, s.wu5);
        EXPECT_DOUBLE_EQ(c.expected.wu15, s.wu15);
        EXPECT_DOUBLE_EQ(c.expected.rate1, s.rate1);
        EXPECT_DOUBLE_EQ(c.expected.rate5, s.rate5);
        EXPECT_DOUBLE_EQ(c.expected.rate15, s.rate15);
    }
}

// A board that has mined for less than a window proves its rate over the part it mined, never over
// less than a minute: a steady board shows its rate from its first minute on, in every window.
TEST(ShareStats, RatesOverThePartOfTheWindowMined)
{
    struct Case
    {
        const char* what;
        uint32_t mined;
        double shares1, shares5, shares15; // the accepted shares within each window
        double span1, span5, span15;       // the seconds each rate is divided by
    } cases[] = {
        {"6 s after a start", 6, 3, 3, 3, 60, 60, 60},    {"a minute", 60, 30, 30, 30, 60, 60, 60},
        {"three minutes", 180, 31, 90, 90, 60, 180, 180}, {"ten minutes", 600, 31, 151, 300, 60, 300, 600},
        {"an hour", LONG, 31, 151, 450, 60, 300, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One share accepted every 2 s since the board began mining.
        std::deque<ShareSample> samples;
        for (uint32_t age = 0; age < std::min<uint32_t>(c.mined, 900); age += 2)
            samples.push_front(accepted(age));
        std::mutex lock;
        const ShareStats s = updateShareStats(lock, samples, NOW, minedFor(c.mined));
        EXPECT_DOUBLE_EQ(c.shares1 * H / c.span1, s.rate1);
        EXPECT_DOUBLE_EQ(c.shares5 * H / c.span5, s.rate5);
        EXPECT_DOUBLE_EQ(c.shares15 * H / c.span15, s.rate15);
    }
}

// The time mined is the spans in which the board held work: a break of any length is left out of every
// window, and the running span counts up to the moment asked.
TEST(MinedTime, CountsTheSpansWithWorkInEachWindow)
{
    MinedTime t;
    const auto at = [](int64_t s) { return s * 1000; };
    noteWork(t, at(0), true);
    noteWork(t, at(100), true);
    EXPECT_EQ(miningSinceMs(t), 0);
    noteWork(t, at(240), false); // gone from the bus, say
    EXPECT_EQ(miningSinceMs(t), -1);
    noteWork(t, at(300), false);
    noteWork(t, at(600), true);
    EXPECT_EQ(miningSinceMs(t), at(600));
    const MinedSeconds m = minedSeconds(t, at(660));
    EXPECT_DOUBLE_EQ(m.in1, 60);
    EXPECT_DOUBLE_EQ(m.in5, 60);
    EXPECT_DOUBLE_EQ(m.in15, 300);
    EXPECT_EQ(minedTotalMs(t, at(660)), uint64_t(at(300)));
    // A span that ended before the share window leaves the list; the total keeps it.
    noteWork(t, at(2000), false);
    EXPECT_EQ(t.spans.size(), 1u);
    EXPECT_EQ(minedTotalMs(t, at(3000)), uint64_t(at(240 + 1400)));
    EXPECT_DOUBLE_EQ(minedSeconds(t, at(2100)).in15, 800);
    // A clock behind the last note counts as that moment.
    noteWork(t, at(1900), true);
    EXPECT_EQ(miningSinceMs(t), at(2000));
}
