// The mining road through the miner core with the real pool connection: virtual boards find nonces
// for the test pool's jobs, the core submits them, and the test pool judges every share on its own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "mining/sharescore.h"
#include "pools/stratum.h"
#include "tests/mining/minertestutil.h"
#include "tests/pools/testpool.h"
#include "tests/support/proc.h"
#include "utils/format.h"

namespace {

class MiningRoad : public MinerFixture
{
protected:
    void SetUp() override
    {
        MinerFixture::SetUp();
        configure("\"user\":\"wallet.one\",\"rigname\":\"rig-7\"");
        installJobSink(core.get());
    }
    void TearDown() override
    {
        installJobSink(nullptr);
        MinerFixture::TearDown();
    }

    // Short waits, so reconnects are seen quickly.
    static StratumTimings quick(std::chrono::milliseconds writeWait = std::chrono::seconds(5))
    {
        StratumTimings t;
        t.reconnectDelay = std::chrono::milliseconds(300);
        t.readWait = std::chrono::milliseconds(200);
        t.writeWait = writeWait;
        return t;
    }

    std::unique_ptr<Stratum> connect(const char* symbol,
                                     std::chrono::milliseconds writeWait = std::chrono::seconds(5))
    {
        return connect(symbol, quick(writeWait));
    }

    // A connection to the test pool's port which (0 or 1).
    std::unique_ptr<Stratum> connect(const char* symbol, const StratumTimings& t, int which = 0)
    {
        auto s = std::make_unique<Stratum>("sha256", symbol, "127.0.0.1", pool.port(which), false);
        s->setTimings(t);
        s->setUser("wallet.one");
        s->start();
        return s;
    }

    std::vector<int> poolCodes()
    {
        std::vector<int> codes;
        for (const auto& v : pool.state()["verdicts"].elements())
            codes.push_back(v[1].asInt());
        return codes;
    }

    // Two boards mining for the pool connection, the best pool, until it has two shares accepted.
    std::vector<std::shared_ptr<VT01Device>> mineOnTwoBoards(Stratum& s)
    {
        auto b1 = addBoard(SHA256);
        auto b2 = addBoard(SHA256);
        arrive(2);
        EXPECT_TRUE(waitFor([&] { return s.hasValidJob(); }, std::chrono::seconds(10)));
        services->best = &s;
        EXPECT_TRUE(cycleUntil([&] { return s.acceptedCount() >= 2; }, 30000));
        return {device(*b1), device(*b2)};
    }

    static size_t historySize(VT01Device& d)
    {
        std::lock_guard<std::mutex> guard(d._shareHistoryLock);
        return d.shareHistory.size();
    }

    // The shares the board's history has as found and sent.
    static size_t sharesFound(VT01Device& d)
    {
        std::lock_guard<std::mutex> guard(d._shareHistoryLock);
        return size_t(std::count_if(d.shareHistory.begin(), d.shareHistory.end(),
                                    [](const ShareSample& s) { return !s.accepted; }));
    }

    TestPool pool{{"mining:sha256", "mining:sha256"}};
};

TEST_F(MiningRoad, EveryShareTheBoardsFindIsJudgedAndTheCountsAgree)
{
    ASSERT_TRUE(pool.started());
    auto b1 = addBoard(SHA256);
    auto b2 = addBoard(SHA256);
    arrive(2);
    auto s = connect("BTC");
    ASSERT_TRUE(waitFor([&] { return s->hasValidJob(); }, std::chrono::seconds(10)));
    services->best = s.get();

    ASSERT_TRUE(cycleUntil([&] { return s->acceptedCount() + s->rejectedCount() >= 8; }, 30000));
    // No cycle runs from here on, so no share is found or written any more; the last ones written may
    // still be on their way to the pool or their answers on the way back. Once the connection has an
    // answer for every share the boards recorded, the counts are final, and then they must agree.
    const size_t recorded = sharesFound(*device(*b1)) + sharesFound(*device(*b2));
    EXPECT_TRUE(waitFor([&] { return size_t(s->acceptedCount() + s->rejectedCount()) >= recorded; }))
        << s->acceptedCount() << "+" << s->rejectedCount() << " answers for " << recorded
        << " shares recorded";
    const std::vector<int> codes = poolCodes();
    for (int code : codes)
        EXPECT_EQ(0, code) << "a share the pool refused";
    EXPECT_EQ(int(codes.size()), s->acceptedCount());
    // Each board counts the verdicts on its own shares, just after the pool counted them.
    EXPECT_TRUE(waitFor([&] {
        return device(*b1)->sharesAccepted + device(*b2)->sharesAccepted == uint64_t(s->acceptedCount());
    })) << device(*b1)->sharesAccepted
        << "+" << device(*b2)->sharesAccepted << " " << s->acceptedCount();
    EXPECT_EQ(device(*b1)->sharesRejected + device(*b2)->sharesRejected, 0u);
    // Each accepted share adds the hashes it stands for at the pool's difficulty, and only those.
    EXPECT_EQ(device(*b1)->acceptedHashes + device(*b2)->acceptedHashes,
              uint64_t(s->acceptedCount()) * shareHashes("sha256", s->difficulty()));
    // The proven rates read the same record: every share was accepted within this minute, so the boards'
    // 1-minute rates over 60 s make the accepted hashes.
    EXPECT_DOUBLE_EQ((device(*b1)->shareStats().rate1 + device(*b2)->shareStats().rate1) * 60,
                     double(device(*b1)->acceptedHashes + device(*b2)->acceptedHashes));
    EXPECT_EQ(codes.size(), recorded) << "each share a board found is judged, and recorded once on its board";
    for (const auto& d : core->dispatchedJobs()) {
        if (d->job->answered) {
            EXPECT_TRUE(d->job->accepted) << "the pool's verdict reaches the dispatched job";
        }
    }

    // A new job with clean_jobs set replaces the work on every board. The cycles wait until the connection
    // holds it: a share written before the miner read the job crosses it on the wire, and the pool refuses
    // it as any pool would; once the miner knows the job, no share of the replaced one may reach the pool.
    std::string newJob = pool.command("notify", "\"clean\":true")["job_id"].asString();
    ASSERT_TRUE(waitFor([&] {
        auto current = s->currentJob();
        return current && current->jobId == newJob;
    }));
    ASSERT_TRUE(cycleUntil([&] {
        auto j1 = device(*b1)->currentJob(0), j2 = device(*b2)->currentJob(0);
        return j1 && j2 && j1->jobId == newJob && j2->jobId == newJob;
    }));
    int before = int(poolCodes().size());
    ASSERT_TRUE(cycleUntil([&] { return int(poolCodes().size()) >= before + 2; }, 30000));
    for (int code : poolCodes())
        EXPECT_EQ(0, code);
    s->stop();
}

TEST_F(MiningRoad, TheCycleKeepsFeedingTheBoardsWhileThePoolStopsReading)
{
    using namespace std::chrono_literals;
    ASSERT_TRUE(pool.started());
    auto b1 = addBoard(SHA256);
    auto b2 = addBoard(SHA256);
    arrive(2);
    auto s = connect("BTC", 60s); // the socket would be given up on only long after the test
    ASSERT_TRUE(waitFor([&] { return s->hasValidJob(); }, 10s));
    services->best = s.get();
    ASSERT_TRUE(cycleUntil([&] { return s->acceptedCount() >= 2; }, 30000));

    // The pool stops reading; large lines back its socket up until the connection's queue is full.
    pool.command("set", R"("deaf":true)");
    DeviceJob big;
    big.jobId = s->currentJob()->jobId;
    big.connection = s->currentJob()->connection;
    big.extranonce2 = std::string(60000, 'a');
    big.shareId = 90000;
    ASSERT_TRUE(waitFor(
        [&] {
            s->submit(&big);
            return s->droppedShareCount() > 0;
        },
        30s));
    // The pool can still write: its next job reaches both boards and their shares for it are submitted,
    // while large lines keep the socket backed up and every cycle returns at once.
    const size_t shares = historySize(*device(*b1)) + historySize(*device(*b2));
    std::string next = pool.command("notify", "\"clean\":true")["job_id"].asString();
    big.jobId = next;
    std::chrono::steady_clock::duration longest{};
    ASSERT_TRUE(waitFor(
        [&] {
            s->submit(&big);
            auto at = std::chrono::steady_clock::now();
            core->run();
            longest = std::max(longest, std::chrono::steady_clock::now() - at);
            auto j1 = device(*b1)->currentJob(0), j2 = device(*b2)->currentJob(0);
            return j1 && j2 && j1->jobId == next && j2->jobId == next &&
                   historySize(*device(*b1)) + historySize(*device(*b2)) >= shares + 2;
        },
        30s));
    EXPECT_LT(longest, 20s) << "a cycle waited on the pool's socket"; // for 60 s
    EXPECT_TRUE(s->isConnected());
    s->stop();
}

// Every result a board finds while its pool has no session is counted as dropped by the pool, each
// once however often the cycle looks at the job again, and goes nowhere; the board keeps its work.
TEST_F(MiningRoad, EveryShareFoundWhileThePoolIsAwayIsCountedAsDroppedOnce)
{
    auto board = addBoard(SHA3D);
    arrive(1);
    auto dev = device(*board);
    FakePool away("sha3d", "AWY");
    services->best = &away;
    away.deliver(*core, job("sha3d", "j1"));
    ASSERT_TRUE(cycleUntil([&] { return dev->currentJob(0) != nullptr; }));
    away.connected = false;
    const size_t before = engine(*board)->found().size();
    ASSERT_TRUE(cycleUntil([&] { return engine(*board)->found().size() >= before + 9; }));
    cycles(5);
    const size_t found = engine(*board)->found().size() - before;
    EXPECT_EQ(size_t(away.droppedShareCount()), found) << "results found while the pool was away";
    EXPECT_EQ(dev->sharesDropped, found) << "and on the board that found them";
    EXPECT_EQ(before, away.shares().size());
}

// The pool raises its difficulty and sends no new job: the boards go on with their work at its old
// target, the pool judges those shares at the old difficulty, and the shares are recorded and logged
// at it too.
TEST_F(MiningRoad, ASharesDifficultyIsThatOfTheWorkItWasFoundFor)
{
    ASSERT_TRUE(pool.started());
    auto s = connect("BTC");
    std::vector<std::shared_ptr<VT01Device>> devices = mineOnTwoBoards(*s);
    ASSERT_FALSE(HasFailure());
    const double old = s->difficulty();

    const double raised = old * 0x1p30;
    ASSERT_TRUE(pool.sendPieces(
        {R"({"id":null,"method":"mining.set_difficulty","params":[)" + fmt::format("{}", raised) + "]}\n"}));
    ASSERT_TRUE(waitFor([&] { return s->difficulty() == raised; }));
    std::vector<size_t> from;
    for (const auto& d : devices)
        from.push_back(historySize(*d));
    newLines();
    const int accepted = s->acceptedCount();
    ASSERT_TRUE(cycleUntil([&] { return s->acceptedCount() >= accepted + 8; }, 30000));
    EXPECT_EQ(0, s->rejectedCount()) << "the pool judged the shares at the old difficulty";
    for (size_t i = 0; i < devices.size(); ++i) {
        std::lock_guard<std::mutex> guard(devices[i]->_shareHistoryLock);
        for (size_t k = from[i]; k < devices[i]->shareHistory.size(); ++k)
            EXPECT_EQ(shareHashes("sha256", old), devices[i]->shareHistory[k].hashes)
                << devices[i]->serial() << " share " << k;
    }
    auto lines = newLines();
    EXPECT_GE(count(lines, " found solution with diff of "), 8);
    // Each with every significant digit of the difficulty, however small.
    EXPECT_GE(count(lines, "/" + exactNumber(old)), 8) << old;
    EXPECT_EQ(0, count(lines, "/" + exactNumber(raised)));
    s->stop();
}

// The main pool's session ends on silence while its host still takes connections: the reconnect is
// connected at once and then waits for the answer to its subscribe. The main pool has no work
// meanwhile, so its boards mine for the fallback pool from the next cycle on, and go back to the main
// pool when its new session gives a job.
TEST_F(MiningRoad, BoardsAreLentWhileTheMainPoolsNewSessionHasNoJobYet)
{
    using namespace std::chrono_literals;
    ASSERT_TRUE(pool.started());
    StratumTimings t = quick();
    t.silenceLimit = 1500ms;
    t.subscribeWait = 20s; // far longer than the test waits for the lending
    auto main = connect("BTC", t, 0);
    auto spare = connect("BCH", quick(), 1);
    std::vector<std::shared_ptr<VT01Device>> devices = mineOnTwoBoards(*main);
    ASSERT_TRUE(waitFor([&] { return spare->hasValidJob(); }, 10s));
    ASSERT_FALSE(HasFailure());
    services->fallback = spare.get();
    auto lentTo = [&](const char* symbol) {
        return std::all_of(devices.begin(), devices.end(), [&](const auto& d) {
            return core->isTemporary(d.get()) == (AString(symbol) == "BCH") &&
                   core->poolSymbolOf(d.get()) == symbol;
        });
    };
    ASSERT_TRUE(lentTo("BTC"));

    const int disconnects = main->disconnectCount();
    pool.command("set", R"("mute":true)", 0);
    ASSERT_TRUE(cycleUntil([&] { return main->disconnectCount() > disconnects; }, 10000));
    const int spareAccepted = spare->acceptedCount();
    EXPECT_TRUE(
        cycleUntil([&] { return lentTo("BCH") && spare->acceptedCount() >= spareAccepted + 2; }, 8000))
        << "the fallback pool took " << spare->acceptedCount() - spareAccepted << " shares";
    EXPECT_TRUE(main->isConnected()) << "the reconnect still waits for the subscribe answer";
    EXPECT_FALSE(main->hasValidJob());

    // The pool answers again; its unanswered subscribe is ended by closing the connection.
    pool.command("set", R"("mute":false)", 0);
    pool.command("close", {}, 0);
    const int mainAccepted = main->acceptedCount();
    EXPECT_TRUE(
        cycleUntil([&] { return lentTo("BTC") && main->acceptedCount() >= mainAccepted + 2; }, 10000));
    main->stop();
    spare->stop();
}

} // namespace
