#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "watching/metrics.h"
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
        rig.boards.push_back(b);
    }
    PoolFigures pool;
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
             "veltra_pool_shares_total{result=\"rejected\",url=\"stratum+tcp://x\\\"y\\\\z\\n}:3333\"} 2\n",
             "veltra_pool_last_job_timestamp_seconds{url=\"stratum+tcp://x\\\"y\\\\z\\n}:3333\"} "
             "1800000100\n",
             "veltra_rig_shares_total{result=\"dropped\"} 1\n",
             "veltra_process_start_time_seconds 1800000000\n",
             "# TYPE veltra_board_resets_total counter\n",
             "# TYPE veltra_board_temperature_celsius gauge\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("veltra_build_info{revision=\""), std::string::npos);
    // The pool without a job has no job time.
    EXPECT_EQ(text.find("veltra_pool_last_job_timestamp_seconds{url=\"\"}"), std::string::npos);
}

TEST(CountKeeper, CarriesCountsOverSourcesThatStartAgain)
{
    CountKeeper keeper;
    int a = 0, b = 0;
    struct Step
    {
        const void* source;
        uint64_t count;
        uint64_t total;
    } steps[] = {
        {&a, 0, 0},  {&a, 5, 5},
        {&a, 7, 7},  {&b, 0, 7},  // a new object for the same board: its count starts at 0
        {&b, 3, 10}, {&b, 1, 11}, // the same object counting from 0 again
        {&b, 1, 11},
    };
    for (const Step& s : steps)
        EXPECT_EQ(keeper.total("board\nX\naccepted", s.source, s.count), s.total);
    EXPECT_EQ(keeper.total("pool\nP\naccepted", &a, 4), 4u);
    EXPECT_EQ(keeper.sum("board\n", "\naccepted"), 11u);
}

} // namespace
