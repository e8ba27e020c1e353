#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pools/istratum.h"
#include "utils/appstate.h"
#include "vlib/stopwatch.h"
#include "watching/metrics.h"
#include "watching/rigfigures.h"
#include "tests/support/scratchdir.h"

namespace {

// What promtool says of the exposition text: empty when it passes its checks.
std::string promtoolComplaints(const std::string& text)
{
    ScratchDir dir;
    const std::string in = dir.write("metrics.txt", text);
    const std::string command = "promtool check metrics < '" + in + "' 2>&1; echo \"exit $?\"";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        pclose(p);
    }
    return out == "exit 0\n" ? "" : out;
}

RigFigures hostileRig(int boards)
{
    RigFigures rig;
    for (int i = 0; i < boards; ++i) {
        BoardFigures b;
        b.serial = i == 0 ? "q\"b\\s\nl" : "VT01-" + std::to_string(i);
        b.algorithm = "sha256";
        b.hashrate = 1.5e9;
        b.temperature = 51.5;
        b.working = true;
        b.resets = 2;
        b.shares = {10, 1, 0};
        b.shares.acceptedHashes = 42950328330;
        b.miningSince = i != 0 ? 1'800'000'050 : 0;
        rig.boards.push_back(b);
    }
    PoolFigures pool;
    pool.coin = "BTC";
    pool.algorithm = "sha256";
    pool.url = "stratum+tcp://x\"y\\z\n}:3333";
    pool.connected = pool.mining = true;
    pool.difficulty = 0.5;
    pool.lastJobTime = 1'800'000'100;
    pool.shares = {7, 2, 1};
    rig.pools.push_back(pool);
    rig.pools.push_back(PoolFigures{}); // never connected, no job yet
    sumBoards(rig);
    rig.shares = {7, 2, 1};
    return rig;
}

TEST(Metrics, EscapesHostileLabelsAndPassesPromtoolWithSixtyFourBoards)
{
    const std::string text = metricsText(hostileRig(64), 1'800'000'000);
    EXPECT_EQ(promtoolComplaints(text), "") << text.substr(0, 2000);
    for (const char* line : {
             "veltra_board_shares_total{algorithm=\"sha256\",result=\"accepted\",serial=\"q\\\"b\\\\s\\nl\"} "
             "10\n",
             "veltra_pool_shares_total{algorithm=\"sha256\",coin=\"BTC\",result=\"rejected\",url=\"stratum+tcp://x\\\"y\\\\z\\n}:3333\"} 2\n",
             "veltra_pool_last_job_timestamp_seconds{algorithm=\"sha256\",coin=\"BTC\",url=\"stratum+tcp://x\\\"y\\\\z\\n}:3333\"} "
             "1800000100\n",
             "veltra_rig_shares_total{result=\"dropped\"} 1\n",
             "veltra_board_accepted_hashes_total{algorithm=\"sha256\",serial=\"VT01-1\"} 42950328330\n",
             "veltra_process_start_time_seconds 1800000000\n",
             "veltra_board_mining_start_timestamp_seconds{algorithm=\"sha256\",serial=\"VT01-1\"} 1800000050\n",
             "# TYPE veltra_board_resets_total counter\n",
             "# TYPE veltra_board_temperature_celsius gauge\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("veltra_build_info{revision=\""), std::string::npos);
    // The board that does not mine has no mining start; the pool without a job has no job time.
    EXPECT_EQ(text.find("veltra_board_mining_start_timestamp_seconds{algorithm=\"sha256\",serial=\"q"),
              std::string::npos);
    EXPECT_EQ(text.find("veltra_pool_last_job_timestamp_seconds{algorithm=\"\",coin=\"\",url=\"\"}"), std::string::npos);
}

// Two boards that read one serial, and a pool listed twice, carry one count each (the keeper's, by
// serial or list entry): one series per labels, the later reading's, no count added twice.
TEST(Metrics, OneSeriesForEachLabelsHoweverManyReadThem)
{
    RigFigures rig = hostileRig(3);
    rig.boards.push_back(rig.boards[1]);
    rig.boards.back().temperature = 60;
    rig.pools.push_back(rig.pools[0]);
    const std::string text = metricsText(rig, 0);
    EXPECT_EQ(promtoolComplaints(text), "") << text;
    for (const auto& [series, value] : {
             std::pair{"veltra_board_shares_total{algorithm=\"sha256\",result=\"accepted\",serial=\"VT01-1\"}", "10"},
             std::pair{"veltra_board_resets_total{algorithm=\"sha256\",serial=\"VT01-1\"}", "2"},
             std::pair{"veltra_board_accepted_hashes_total{algorithm=\"sha256\",serial=\"VT01-1\"}", "42950328330"},
             std::pair{"veltra_board_temperature_celsius{algorithm=\"sha256\",serial=\"VT01-1\"}", "60"},
             std::pair{"veltra_pool_shares_total{algorithm=\"sha256\",coin=\"BTC\",result=\"accepted\","
                       "url=\"stratum+tcp://x\\\"y\\\\z\\n}:3333\"}",
                       "7"},
         }) {
        const size_t at = text.find(std::string(series) + " ");
        ASSERT_NE(at, std::string::npos) << series << "\n" << text;
        EXPECT_EQ(text.substr(at + strlen(series) + 1, text.find('\n', at) - at - strlen(series) - 1), value) << series;
        EXPECT_EQ(text.find(std::string(series) + " ", at + 1), std::string::npos) << series << " twice";
    }
    // The series follow the list.
    EXPECT_LT(text.find("veltra_board_working{algorithm=\"sha256\",serial=\"q"),
              text.find("veltra_board_working{algorithm=\"sha256\",serial=\"VT01-2\"}"));
}

// The kept exposition is the text made afresh after every kind of change, and only a change makes it
// anew: a family's values, a series that comes or goes, a family that empties or fills, the start.
TEST(Metrics, TheKeptTextIsAlwaysTheFreshText)
{
    using Change = void (*)(RigFigures&, int64_t&);
    const std::pair<const char*, Change> changes[] = {
        {"nothing", [](RigFigures&, int64_t&) {}},
        {"a temperature", [](RigFigures& r, int64_t&) { r.boards[2].temperature = 52.25; }},
        {"a counter", [](RigFigures& r, int64_t&) { r.boards[1].shares.accepted += 1; }},
        {"a series label", [](RigFigures& r, int64_t&) { r.boards[3].algorithm = "keccak"; }},
        {"a board gone", [](RigFigures& r, int64_t&) { r.boards.erase(r.boards.begin() + 1); }},
        {"no mining start", [](RigFigures& r, int64_t&) {
             for (BoardFigures& b : r.boards)
                 b.miningSince = 0;
         }},
        {"a mining start", [](RigFigures& r, int64_t&) { r.boards[0].miningSince = 1'800'000'060; }},
        {"a pool's job", [](RigFigures& r, int64_t&) { r.pools[1].lastJobTime = 1'800'000'200; }},
        {"a new pool", [](RigFigures& r, int64_t&) { r.pools.push_back(r.pools[0]); r.pools.back().coin = "LTC"; }},
        {"the start", [](RigFigures&, int64_t& start) { start += 1; }},
        {"no boards", [](RigFigures& r, int64_t&) { r.boards.clear(); sumBoards(r); }},
        {"boards again", [](RigFigures& r, int64_t&) { r.boards = hostileRig(2).boards; sumBoards(r); }},
    };
    MetricsTexts kept;
    RigFigures rig = hostileRig(4);
    int64_t start = 1'800'000'000;
    EXPECT_EQ(*kept.update(rig, start), metricsText(rig, start));
    for (const auto& [what, change] : changes) {
        const std::shared_ptr<const std::string> held = kept.update(rig, start);
        const std::string before = *held;
        change(rig, start);
        const std::string now = *kept.update(rig, start);
        EXPECT_EQ(now, metricsText(rig, start)) << what;
        EXPECT_EQ(*held, before) << what << ": a text handed out changed";
        EXPECT_EQ(now == before, std::string(what) == "nothing") << what;
    }
}

TEST(CountKeeper, CountsEachSourceOnceHoweverTheirReadsAlternate)
{
    CountKeeper keeper;
    auto a = std::make_shared<int>(), b = std::make_shared<int>();
    std::weak_ptr<int> gone;
    struct Step
    {
        std::shared_ptr<int>* source;
        uint64_t count;
        uint64_t total;
    } steps[] = {
        {&a, 0, 0},  {&a, 5, 5},   {&a, 7, 7},
        {&b, 0, 7},  {&b, 3, 10},  // a new object for the same board: its count starts at 0
        {&a, 7, 10}, {&b, 3, 10},  // two objects read in turn: each counted once
        {&a, 8, 11}, {&b, 2, 11},  // a read of b that came late, after its 3: nothing more
        {&b, 4, 12},
    };
    for (const Step& s : steps)
        EXPECT_EQ(keeper.total("board\nX\naccepted", *s.source, s.count), s.total);
    // An object that is gone keeps what it counted; one made in its place counts on from there, also
    // at the same address.
    a.reset();
    auto c = std::make_shared<int>();
    EXPECT_EQ(keeper.total("board\nX\naccepted", c, 2), 14u);
    EXPECT_EQ(keeper.total("pool\nP\naccepted", b, 4), 4u);
    EXPECT_EQ(keeper.sum("board\n", "\naccepted"), 14u);
    // Read with the source's other counters in one step, it is the same counter.
    EXPECT_EQ((keeper.totals<2>("board\nX", c, {{{"\nrejected", 1}, {"\naccepted", 3}}})),
              (std::array<uint64_t, 2>{1, 15}));
    EXPECT_EQ(keeper.sum("board\n", "\naccepted"), 15u);
    // Two scrapes at once: the reading that came first lands last and counts nothing twice.
    for (uint64_t count : {20u, 19u, 20u})
        EXPECT_EQ(keeper.total("board\nY\naccepted", c, count), 20u);
}

// A pool whose counters the test sets, listed at pool.example:3333; it can move on to the next host
// of its list, as a reconnect does.
class ListedPool : public IStratum
{
public:
    explicit ListedPool(const AString& coin) : IStratum("sha256", coin, "pool.example", 3333, false) {}
    void requestDisconnect() override {}
    void submit(DeviceJob*) override {}
    void count(int accepted) { accepted_ = accepted; }
    void moveOn() { nextHost(); }
};

// Two coins on one address, and a pool that moves between two hosts: each pool is its entry in the
// pool list, counted once a scrape, whatever the order or the host its next connect uses.
TEST(PoolFigures, APoolIsItsListEntryNotTheAddressItUsesNext)
{
    CountKeeper keeper;
    auto one = std::make_shared<ListedPool>("AAA"), two = std::make_shared<ListedPool>("BBB");
    one->count(21);
    ASSERT_TRUE(one->addHost("other.example", 4444));
    for (int scrape = 0; scrape < 3; ++scrape) {
        const PoolFigures a = poolFigures(one, true, keeper);
        const PoolFigures b = poolFigures(two, false, keeper);
        EXPECT_EQ(a.shares.accepted, 21u);
        EXPECT_EQ(b.shares.accepted, 0u);
        EXPECT_EQ(poolTotals(keeper).accepted, 21u);
        one->moveOn(); // the next connect goes to the other host
        EXPECT_EQ(a.url, "pool.example:3333");
        EXPECT_EQ(a.coin, "AAA");
        EXPECT_EQ(a.algorithm, "sha256");
        // Both pools are series of their own: the one a board works for reads 1.
        RigFigures rig;
        rig.pools = {a, b};
        const std::string text = metricsText(rig, 0);
        EXPECT_NE(text.find("veltra_pool_mining{algorithm=\"sha256\",coin=\"AAA\",url=\"pool.example:3333\"} 1\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("veltra_pool_mining{algorithm=\"sha256\",coin=\"BBB\",url=\"pool.example:3333\"} 0\n"),
                  std::string::npos);
    }
    one->count(100);
    EXPECT_EQ(poolFigures(one, true, keeper).shares.accepted, 100u);
    EXPECT_EQ(poolTotals(keeper).accepted, 100u);
}

// The start time is one moment: a clock that moves on moves the uptime, not the start.
TEST(Metrics, TheProcessStartIsTakenOnce)
{
    const int64_t start = processStartSeconds();
    int64_t clock = 1000;
    AppState::setClock([&] { return clock; });
    clock += 7;
    EXPECT_EQ(AppState::status().uptime, 7);
    EXPECT_EQ(processStartSeconds(), start);
    AppState::setClock(nullptr);
    // A board's start converts by the start's own offset: none reads before the process began.
    EXPECT_EQ(unixOfMonotonic(AppState::startMonotonic()), start);
    EXPECT_GE(unixOfMonotonic(monotonicSec()), start);
}

} // namespace
