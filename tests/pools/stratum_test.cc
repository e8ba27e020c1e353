// Live sessions against the test pool double: exact bytes, verdicts, reconnects and hostile streams.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/pools/poolfixture.h"
#include "tests/pools/testpool.h"

namespace {

using namespace std::chrono_literals;

class LiveStratum : public PoolTest
{
protected:
    // A started connection to pool index `which` of the double, then to the pools `more` in turn.
    std::unique_ptr<Stratum> connect(const char* algorithm, int which = 0, StratumTimings timings = quick(),
                                     std::initializer_list<int> more = {})
    {
        return connectTo(pool, algorithm, which, timings, more);
    }
    // The same to a test pool of the test's own.
    static std::unique_ptr<Stratum> connectTo(const TestPool& to, const char* algorithm, int which,
                                              const StratumTimings& timings,
                                              std::initializer_list<int> more = {})
    {
        auto s = std::make_unique<Stratum>(algorithm, "TST", "127.0.0.1", to.port(which), false);
        for (int m : more)
            s->addHost("127.0.0.1", to.port(m));
        s->setUser("wallet.one");
        s->setTimings(timings);
        s->start();
        return s;
    }
    // The first job of a started connection.
    std::shared_ptr<StratumJob> firstJob(size_t count = 1)
    {
        EXPECT_TRUE(waitFor([&] { return sink.jobCount() >= count; }, 10s));
        return sink.lastJob();
    }
    // A share of the job with the pool's verdict chosen: meet or miss the target.
    std::unique_ptr<DeviceJob> share(const StratumJob& job, int shareId, bool meet,
                                     const std::string& extranonce2 = "00000001", int which = 0)
    {
        auto owned = std::make_unique<DeviceJob>();
        DeviceJob& d = *owned;
        d.jobId = job.jobId;
        d.connection = job.connection;
        d.shareId = shareId;
        d.deviceSerial = "VT01X";
        d.extranonce2 = extranonce2;
        d.sessionId = job.sessionId;
        d.ntime = uint32_t(std::strtoul(job.ntime.c_str(), nullptr, 16));
        vtjs::value s =
            pool.command("solve",
                         "\"job_id\":\"" + job.jobId + "\",\"extranonce2\":\"" + extranonce2 +
                             "\",\"ntime\":\"" + job.ntime + "\",\"meet\":" + (meet ? "true" : "false"),
                         which);
        EXPECT_TRUE(s.has("nonce")) << vtjs::stringify(s);
        if (s.has("nonce")) {
            d.nonce = uint32_t(s["nonce_value"].asUInt64());
            d.nonceHex = s["nonce"].asString();
            d.resultHex = s["result"].asString();
        }
        return owned;
    }
    std::vector<int> poolCodes(int which = 0)
    {
        std::vector<int> codes;
        for (const auto& v : pool.state(which)["verdicts"].elements())
            codes.push_back(v[1].asInt());
        return codes;
    }
    // The pool's own count of the shares it judged: "verdicts", "accepted", "rejected".
    int tally(const char* what, int which = 0) { return pool.command("tally", {}, which)[what].asInt(); }
    // Writes count shares of the job, ids firstId on, each its own nonce, in batches the pool takes as
    // they come (none is refused for a full queue), and waits until the pool has judged them all.
    void writeShares(Stratum& s, const StratumJob& job, int firstId, int count)
    {
        DeviceJob d;
        d.jobId = job.jobId;
        d.connection = job.connection;
        d.extranonce2 = "0000ff00";
        const int judged = tally("verdicts");
        for (int i = 0; i < count; ++i) {
            d.nonce = uint32_t(firstId + i);
            d.shareId = firstId + i;
            s.submit(&d);
            if ((i + 1) % 256 == 0 || i + 1 == count) {
                ASSERT_TRUE(waitFor([&] { return tally("verdicts") == judged + i + 1; }, 20s)) << i;
            }
        }
    }
    // The miner core's verdicts for the pool from the first-th on (a pool made after another one ended may
    // take its address), by share id; a second verdict for one id fails the test.
    std::map<int, bool> verdictsOf(const IStratum* s, size_t first)
    {
        std::map<int, bool> byId;
        const auto all = sink.verdictList();
        for (size_t i = first; i < all.size(); ++i)
            if (const auto& v = all[i]; v.pool == s) {
                EXPECT_TRUE(byId.emplace(v.shareId, v.accepted).second) << "share " << v.shareId << " twice";
            }
        return byId;
    }
    // Monotonic seconds of the pool's accepted connections.
    std::vector<double> acceptTimes(int which = 0)
    {
        std::vector<double> t;
        for (const auto& v : pool.state(which)["accepts"].elements())
            t.push_back(v.asDouble());
        return t;
    }

    TestPool pool{{"mining:sha256", "login:k12", "mining:sha256"}};
};

// A simulated clock for a connection: its time moves only when the connection pauses (by the pause)
// or when the test advances it; it remembers each pause and the time of each connect.
class SimulatedClock
{
public:
    // The timings with this clock in.
    StratumTimings timings(StratumTimings t)
    {
        t.now = [this] {
            std::lock_guard lock(mutex_);
            return StratumTimings::Clock::time_point(now_);
        };
        t.sleep = [this](std::chrono::milliseconds wait) {
            std::lock_guard lock(mutex_);
            now_ += wait;
            pauses_.push_back(wait);
        };
        return t;
    }
    void advance(std::chrono::milliseconds by)
    {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    std::vector<std::chrono::milliseconds> pauses() const
    {
        std::lock_guard lock(mutex_);
        return pauses_;
    }
    std::chrono::milliseconds elapsed() const
    {
        std::lock_guard lock(mutex_);
        return std::chrono::duration_cast<std::chrono::milliseconds>(now_);
    }
    // Connects within the first span of simulated time: the first at 0, then one after each pause.
    size_t connectionsWithin(std::chrono::milliseconds span) const
    {
        std::lock_guard lock(mutex_);
        size_t n = 1;
        std::chrono::milliseconds at{0};
        for (auto p : pauses_)
            if ((at += p) < span)
                ++n;
        return n;
    }
    // The most connects, one at 0 and one after each pause, that fall within any one minute.
    size_t mostConnectionsInAMinute() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::milliseconds> at{std::chrono::milliseconds(0)};
        for (auto p : pauses_)
            at.push_back(at.back() + p);
        size_t most = 0;
        for (size_t first = 0, last = 0; first < at.size(); ++first) {
            while (last < at.size() && at[last] - at[first] < std::chrono::minutes(1))
                ++last;
            most = std::max(most, last - first);
        }
        return most;
    }

private:
    mutable std::mutex mutex_;
    std::chrono::steady_clock::duration now_{};
    std::vector<std::chrono::milliseconds> pauses_;
};

// Holds the connection loop once, just before it takes its pending wake-ups, at the first such point where
// the condition holds: until a wake-up is pending (at most 10 s), so a stop or a request made meanwhile
// comes exactly there.
class DrainHold
{
public:
    explicit DrainHold(std::function<bool()> when) : when_(std::move(when)) {}
    // The timings with the hold in.
    StratumTimings timings(StratumTimings t)
    {
        t.beforeDrain = [this](int wakeFd) {
            if (held_ || !when_())
                return;
            held_ = true;
            pollfd p{wakeFd, POLLIN, 0};
            poll(&p, 1, 10000);
        };
        return t;
    }
    bool held() const { return held_.load(); }

private:
    std::function<bool()> when_;
    std::atomic<bool> held_{false};
};

TEST_F(LiveStratum, MiningSessionBytesAndVerdictsAgreeWithThePool)
{
    ASSERT_TRUE(pool.started());
    setConf(R"({"user":"wallet.one","rigname":"rig-7","logstratum":true})"); // every line to the log
    auto s = connect("sha256");
    auto job = firstJob();
    ASSERT_TRUE(job);
    EXPECT_TRUE(waitFor([&] { return s->hasValidJob(); }));
    EXPECT_EQ(s->status(), "Online");

    auto good = share(*job, 44, true);
    auto low = share(*job, 45, false, "00000002");
    auto again = share(*job, 46, true);
    again->nonce = good->nonce; // the accepted share once more
    auto forgotten = share(*job, 47, true, "00000003");
    auto stale = share(*job, 48, true, "00000004");
    stale->jobId = "not-the-current-job";
    for (DeviceJob* d : {good.get(), low.get(), again.get()}) {
        int before = s->acceptedCount() + s->rejectedCount();
        s->submit(d);
        ASSERT_TRUE(waitFor([&] { return s->acceptedCount() + s->rejectedCount() == before + 1; }));
    }
    pool.command("forget", "\"job_id\":\"" + job->jobId + "\"");
    s->submit(forgotten.get());
    ASSERT_TRUE(waitFor([&] { return s->rejectedCount() == 3; }));
    s->submit(stale.get());
    EXPECT_TRUE(stale->answered);
    EXPECT_FALSE(stale->accepted);
    EXPECT_EQ(s->droppedShareCount(), 1) << "the stale share";

    EXPECT_EQ(poolCodes(), (std::vector<int>{0, 23, 22, 21}));
    EXPECT_EQ(s->acceptedCount(), 1);
    EXPECT_EQ(s->rejectedCount(), 3);
    // The stale share, dropped before it was written, reaches the miner core too, as not accepted.
    ASSERT_TRUE(waitFor([&] { return sink.verdictList().size() == 5; }));
    auto verdicts = sink.verdictList();
    ASSERT_EQ(verdicts.size(), 5u);
    std::map<int, bool> told;
    for (const auto& v : verdicts) {
        EXPECT_EQ(v.pool, s.get());
        told[v.shareId] = v.accepted;
    }
    EXPECT_EQ(told, (std::map<int, bool>{{44, true}, {45, false}, {46, false}, {47, false}, {48, false}}));

    auto submitText = [&](const DeviceJob& d) {
        char nums[32];
        std::snprintf(nums, sizeof nums, "%08x\", \"%08x", d.ntime, d.nonce);
        return R"({"method": "mining.submit", "params": ["wallet.one;rig-7", ")" + d.jobId + "\", \"" +
               d.extranonce2 + "\", \"" + nums + "\"], \"id\":" + std::to_string(d.shareId) +
               ", \"did\":\"VT01X\"}\n";
    };
    std::string expected =
        "{\"id\": 1, \"method\": \"mining.subscribe\", \"params\": [\"veltra-cli/1.0.3RC11\"]}\n"
        "{\"id\": 2, \"method\": \"mining.authorize\", \"params\": [\"wallet.one;rig-7\", \"qz\"]}\n"
        "{\"id\":6,\"method\":\"mining.ping\",\"params\":[]}\n\n";
    for (const DeviceJob* d : {good.get(), low.get(), again.get(), forgotten.get()})
        expected += submitText(*d);
    EXPECT_EQ(pool.transcript(), expected);
    const std::string log = logSinceMark();
    EXPECT_NE(log.find("[TST] > {\"id\": 2, \"method\": \"mining.authorize\""), std::string::npos) << log;
    EXPECT_EQ(log.find("qz"), std::string::npos) << "the password never reaches the log";
}

TEST_F(LiveStratum, LoginSessionBytesAndVerdictsAgreeWithThePool)
{
    ASSERT_TRUE(pool.started());
    auto s = connect("k12", 1);
    auto job = firstJob();
    ASSERT_TRUE(job);
    ASSERT_FALSE(job->sessionId.empty());
    s->keepAlive(); // the pool answers the ping with an error: no share verdict
    auto good = share(*job, 44, true, "", 1);
    auto low = share(*job, 45, false, "", 1);
    auto again = share(*job, 46, true, "", 1);
    again->nonceHex = good->nonceHex; // the accepted share once more
    again->resultHex = good->resultHex;
    auto forgotten = share(*job, 47, true, "", 1);
    for (DeviceJob* d : {good.get(), low.get(), again.get()}) {
        int before = s->acceptedCount() + s->rejectedCount();
        s->submit(d);
        ASSERT_TRUE(waitFor([&] { return s->acceptedCount() + s->rejectedCount() == before + 1; }));
    }
    pool.command("forget", "\"job_id\":\"" + job->jobId + "\"", 1);
    s->submit(forgotten.get());
    ASSERT_TRUE(waitFor([&] { return s->rejectedCount() == 3; }));
    EXPECT_EQ(poolCodes(1), (std::vector<int>{0, 23, 22, 21}));
    EXPECT_EQ(s->acceptedCount(), 1);
    // Each verdict reaches the miner core under the share id it was written with, as in the mining
    // dialect: the board that found the share counts it.
    std::vector<std::pair<int, bool>> told;
    for (const auto& v : sink.verdictList())
        if (v.pool == s.get())
            told.emplace_back(v.shareId, v.accepted);
    EXPECT_EQ(told, (std::vector<std::pair<int, bool>>{{44, true}, {45, false}, {46, false}, {47, false}}));

    std::string expected =
        "{\"method\": \"login\", \"params\": {\"login\": \"wallet.one;rig-7\", \"pass\": \"qz\", "
        "\"agent\": \"veltra-cli/1.0.3RC11\"}, \"id\": 1}\n"
        "{\"id\":6,\"method\":\"mining.ping\",\"params\":[]}\n\n";
    for (const DeviceJob* d : {good.get(), low.get(), again.get(), forgotten.get()})
        expected += "{\"method\": \"submit\", \"params\": { \"id\": \"" + job->sessionId +
                    "\", \"job_id\": \"" + d->jobId + "\", \"nonce\": \"" + d->nonceHex +
                    "\", \"result\": \"" + d->resultHex + "\" }, \"id\":" + std::to_string(d->shareId) +
                    " }\n";
    EXPECT_EQ(pool.transcript(1), expected);
}

// Some login-dialect pools answer a share by the session id, which names no share: such an answer,
// an acceptance or a rejection, settles the oldest share waiting, once. Every share written ends in
// exactly one count: the settled share counts nothing more when its own answer comes late or the
// session ends, and such an answer with no share waiting counts nothing.
TEST_F(LiveStratum, ASessionIdAnswerSettlesTheOldestWaitingShareOnce)
{
    ASSERT_TRUE(pool.started());
    struct Case
    {
        int shares; // written, ids 44 on
        // "ok" or "error" by the session id; "ok 44", "error 46" by a share's own id
        std::vector<std::string> answers;
        int accepted;
        int rejected;
    } cases[] = {
        // 44 accepted, 44 again: nothing, 46 rejected, 45 and 47 accepted, none waits: nothing
        {4, {"ok", "ok 44", "error 46", "ok", "ok", "ok"}, 3, 1},
        // 44 rejected, 45 accepted, none waits: nothing
        {2, {"error", "ok", "error"}, 1, 1},
    };
    const std::string acceptance = R"("error":null,"result":{"status":"OK"})";
    const std::string rejection = R"("result":null,"error":{"code":23,"message":"Low difficulty share"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answers));
        markLog();
        const size_t jobs = sink.jobCount(); // before the connection: its job may come at once
        auto s = connect("k12", 1);
        auto job = firstJob(jobs + 1);
        ASSERT_TRUE(job);
        pool.command("set", R"("hold":true)", 1);
        const int judged = tally("verdicts", 1);
        DeviceJob d;
        d.jobId = job->jobId;
        d.connection = job->connection;
        d.sessionId = job->sessionId;
        for (int id = 44; id < 44 + c.shares; ++id) {
            d.shareId = id;
            s->submit(&d);
        }
        ASSERT_TRUE(waitFor([&] { return tally("verdicts", 1) == judged + c.shares; }));
        pool.command("set", R"("hold":false)", 1); // the pool's own answers, held, are never written
        std::vector<std::string> pieces;
        for (const std::string& a : c.answers) {
            const size_t space = a.find(' ');
            const std::string id =
                space == std::string::npos ? "\"" + job->sessionId + "\"" : a.substr(space + 1);
            pieces.push_back(R"({"id":)" + id + R"(,"jsonrpc":"2.0",)" +
                             (a.starts_with("ok") ? acceptance : rejection) + "}\n");
        }
        pieces.push_back("{\"method\":\"mark\",\"params\":{}}\n");
        const size_t told = sink.verdictList().size();
        ASSERT_TRUE(pool.sendPieces(pieces, 1));
        ASSERT_TRUE(waitFor(
            [&] { return logSinceMark().find("Received unknown method 'mark'") != std::string::npos; }));
        EXPECT_EQ(s->acceptedCount(), c.accepted);
        EXPECT_EQ(s->rejectedCount(), c.rejected);
        // The miner core hears of each settled share once.
        EXPECT_EQ(int(sink.verdictList().size() - told), c.accepted + c.rejected);
        const int disconnects = s->disconnectCount();
        s->requestDisconnect();
        ASSERT_TRUE(waitFor([&] { return s->disconnectCount() > disconnects; }));
        EXPECT_EQ(s->droppedShareCount(), 0);
        const std::string log = logSinceMark();
        EXPECT_EQ(log.find("got no answer"), std::string::npos) << log;
        s->stop();
    }
}

TEST_F(LiveStratum, AlienSharesAreMatchedBackToTheirIds)
{
    ASSERT_TRUE(pool.started());
    Conf::instance()->alienUser = "alien.worker";
    Conf::instance()->alienPass = "secret-pass";
    pool.command("set", R"("users":["alien.worker"])");
    Stratum s("sha256", "alien", "127.0.0.1:" + std::to_string(pool.port()), 0, true);
    s.setUser("alien.worker"); // as the pool manager does
    s.setTimings(quick());
    s.start();
    auto job = firstJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(s.currentHost(), "127.0.0.1:" + std::to_string(pool.port()) + ":0");
    auto d = share(*job, 45, true);
    s.submit(d.get());
    ASSERT_TRUE(waitFor([&] { return sink.verdictList().size() == 1; }));
    EXPECT_EQ(s.acceptedCount(), 1);
    auto verdicts = sink.verdictList();
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].shareId, 45);
    const std::string t = pool.transcript();
    EXPECT_NE(t.find("\"params\": [\"alien.worker\", \"secret-pass\"]"), std::string::npos) << t;
    EXPECT_NE(t.find("\"id\":53 }\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("mining.ping"), std::string::npos) << "the alien pool is never pinged";
    EXPECT_EQ(logSinceMark().find("secret-pass"), std::string::npos);
    s.stop();
    Conf::instance()->alienUser.clear();
    Conf::instance()->alienPass.clear();
}

TEST_F(LiveStratum, OneHostWaitsTheReconnectDelayAndSeveralAlternate)
{
    ASSERT_TRUE(pool.started());
    pool.command("set", R"("close_on_connect":true)", 0);
    pool.command("set", R"("close_on_connect":true)", 2);
    // Every attempt ends by the pool's close, which follows its note of the accept: the noted times are
    // then at least the connection's waits apart however late the pool runs (a subscribe wait that ran
    // out first would end an attempt the pool had not yet noted).
    StratumTimings timings = quick();
    timings.subscribeWait = 60s;
    {
        auto s = connect("sha256", 0, timings);
        ASSERT_TRUE(waitFor([&] { return pool.accepts(0) >= 3; }, 10s));
        s->stop();
        auto t = acceptTimes(0);
        for (size_t i = 1; i < t.size(); ++i)
            EXPECT_GE(t[i] - t[i - 1], 0.29) << "attempt " << i;
        EXPECT_EQ(s->status(), "Disconnected");
    }
    pool.command("reset", {}, 0);
    // Both hosts before the first attempt: a host added later joins the round then under way, and
    // the rounds would begin at the added host.
    auto s = connect("sha256", 0, timings, {2});
    ASSERT_TRUE(waitFor([&] { return pool.accepts(0) + pool.accepts(2) >= 6; }, 10s));
    s->stop();
    std::vector<std::pair<double, int>> attempts;
    for (int which : {0, 2})
        for (double t : acceptTimes(which))
            attempts.emplace_back(t, which);
    std::sort(attempts.begin(), attempts.end());
    for (size_t i = 1; i < attempts.size(); ++i) {
        EXPECT_NE(attempts[i].second, attempts[i - 1].second) << "hosts alternate";
        if (attempts[i].second == 0) { // a new round starts only after the delay
            EXPECT_GE(attempts[i].first - attempts[i - 1].first, 0.29);
        }
    }
}

TEST_F(LiveStratum, FailedHandshakesBackOffBeforeTheNextAttempt)
{
    ASSERT_TRUE(pool.started());
    struct Case
    {
        const char* setting;
        const char* lastError;
    } cases[] = {
        {R"("auth":"error")", "Authorization failed"},
        {R"("subscribe":"notify_first")", "Failed to subscribe to stratum notifications"},
        {R"("subscribe":"error")", "Failed to subscribe to stratum notifications"},
        {R"("subscribe":"garbage")", "Failed to subscribe to stratum notifications"},
        {R"("extranonce2_size":17)", "Failed to subscribe to stratum notifications"},
        {R"("extranonce1":"f00g")", "Failed to subscribe to stratum notifications"},
    };
    for (const auto& c : cases) {
        pool.command("set", R"("auth":"ok","subscribe":"ok","extranonce1":"f000000d","extranonce2_size":4)");
        pool.command("set", c.setting);
        pool.command("reset");
        auto s = connect("sha256");
        ASSERT_TRUE(waitFor([&] { return pool.accepts() >= 2; }, 10s)) << c.setting;
        EXPECT_TRUE(waitFor([&] { return s->lastError() == c.lastError; }))
            << c.setting << ": " << s->lastError();
        s->stop();
        auto t = acceptTimes();
        EXPECT_GE(t[1] - t[0], 0.29) << c.setting;
        EXPECT_EQ(sink.jobCount(), 0u) << c.setting;
    }
}

// A pool that ends every session right after authorising it (a kicked worker, a pool or proxy that
// drops its load, a stream it spoils at once), met with the program's own reconnect delays on a
// simulated clock: the waits double up to a minute, the connections a minute stay a handful in both
// dialects, and a session that lasted starts the delays over.
TEST_F(LiveStratum, PoolsThatEndEverySessionAreReconnectedAFewTimesAMinute)
{
    ASSERT_TRUE(pool.started());
    struct Case
    {
        const char* algorithm;
        int which;                       // a port of `own` below
        std::vector<std::string> pieces; // written after the authorisation; none: the pool closes
        const char* reason;
    } cases[] = {
        {"sha256", 0, {}, "Connection closed by pool"},
        {"sha256", 1, {std::string(LineBuffer::maxLine, 'x'), "yy"}, "Pool line too long"},
        {"sha256", 2, {std::string("{\"id\":null,\0\"x\":1}\n", 19)}, "Pool sent a NUL byte"},
        {"k12", 3, {}, "Connection closed by pool"},
        {"k12", 4, {std::string("{\"id\":null,\0\"x\":1}\n", 19)}, "Pool sent a NUL byte"},
    };
    // A port of its own for each case: a pool notes a connection when its thread gets to it, which on a
    // busy host can be after the case's stop, and on a shared port the next case would count it.
    TestPool own{{"mining:sha256", "mining:sha256", "mining:sha256", "login:k12", "login:k12"}};
    ASSERT_TRUE(own.started());
    const std::vector<std::chrono::milliseconds> backoff = {10s, 20s, 40s, 60s, 60s, 60s, 60s, 60s};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + ": " + c.reason);
        std::vector<vtjs::value> pieces(c.pieces.begin(), c.pieces.end());
        own.command("set",
                    "\"kick\":" + std::string(c.pieces.empty() ? "true" : "false") +
                        ",\"after_auth\":" + vtjs::stringify(pieces),
                    c.which);
        markLog();
        SimulatedClock clock;
        StratumTimings t = clock.timings(StratumTimings{}); // the program's delays
        t.readWait = 200ms;
        auto s = connectTo(own, c.algorithm, c.which, t);
        ASSERT_TRUE(waitFor([&] { return clock.pauses().size() >= backoff.size(); }, 20s))
            << own.accepts(c.which) << " connections without a pause";
        s->stop();
        const std::vector<std::chrono::milliseconds> pauses = clock.pauses();
        EXPECT_EQ(std::vector(pauses.begin(), pauses.begin() + long(backoff.size())), backoff);
        // Each connection follows a pause, the first excepted.
        const size_t connections = own.accepts(c.which);
        EXPECT_LE(connections, pauses.size() + 1);
        EXPECT_EQ(clock.connectionsWithin(60s), 3u) << "at 0, 10 and 30 s";
        EXPECT_LE(clock.mostConnectionsInAMinute(), 3u);
        const std::string line = std::string("[TST] ") + c.reason + ". Reconnecting...";
        EXPECT_NE(logSinceMark().find(line), std::string::npos) << line;
    }

    // A session that lasted the delay starts the count over: the next short one waits 10 s again.
    pool.command("set", R"("kick":false,"after_auth":[])");
    pool.command("reset");
    SimulatedClock clock;
    StratumTimings t = clock.timings(StratumTimings{});
    t.readWait = 200ms;
    auto s = connect("sha256", 0, t);
    auto closeSession = [&](size_t number, std::chrono::milliseconds lasted) {
        ASSERT_TRUE(waitFor([&] { return pool.accepts() == number && s->isAuthorized(); }, 10s)) << number;
        clock.advance(lasted);
        pool.command("close");
    };
    for (size_t i = 1; i <= 3; ++i)
        closeSession(i, 0s);
    closeSession(4, 10s);
    closeSession(5, 0s);
    ASSERT_TRUE(waitFor([&] { return clock.pauses().size() == 4; }, 10s));
    s->stop();
    EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 10s}));
}

// Attempts that never reach a session (here four hosts that refuse every connect) wait after each round
// of hosts, 10 s doubling up to a minute, for the whole first hour on a simulated clock: a pool back from
// an outage sees the miner within a minute, and a dead one costs a round a minute.
TEST_F(LiveStratum, UnreachableHostsAreTriedAgainAfterGrowingPausesOfAtMostAMinute)
{
    std::vector<int> closed; // bound but not listening: every connect is refused at once
    std::vector<int> ports;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
        closed.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    SimulatedClock clock;
    auto s = std::make_unique<Stratum>("sha256", "TST", "127.0.0.1", ports[0], false);
    for (size_t i = 1; i < ports.size(); ++i)
        s->addHost("127.0.0.1", ports[i]);
    s->setUser("wallet.one");
    s->setTimings(clock.timings(StratumTimings{}));
    s->start();
    EXPECT_TRUE(waitFor([&] { return clock.elapsed() >= 1h; }, 60s)) << clock.pauses().size() << " pauses";
    s->stop();
    for (int fd : closed)
        close(fd);
    const std::vector<std::chrono::milliseconds> pauses = clock.pauses();
    ASSERT_GE(pauses.size(), 4u);
    const std::vector<std::chrono::milliseconds> first(pauses.begin(), pauses.begin() + 4);
    EXPECT_EQ(first, (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 60s}));
    EXPECT_TRUE(std::all_of(pauses.begin() + 3, pauses.end(), [](auto p) { return p == 60s; }));
    // Each pause follows a whole round of the four hosts (the stop tears down once more).
    EXPECT_GE(s->disconnectCount(), int(4 * pauses.size()));
    EXPECT_LE(s->disconnectCount(), int(4 * (pauses.size() + 1)) + 1);
    EXPECT_NE(s->lastError(), "");
}

// How a session ends decides the wait before the next: a session the pool ends before it lasted 10 s
// from its authorisation is a failure and doubles the wait, whereas one that was never authorised
// resets nothing however long it stayed open; a session the program ends itself (a new user, a restart,
// the pool's own move to another host) neither waits nor counts; one that lasted starts over.
TEST_F(LiveStratum, HowASessionEndsDecidesTheReconnectWait)
{
    ASSERT_TRUE(pool.started());
    enum class End
    {
        PoolCloses,
        NewUser,
        Restart,
        PoolMovesUs,
    };
    struct Step
    {
        const char* what;
        bool authorised; // the pool accepts this session's login
        std::chrono::milliseconds open;
        End end;
    } steps[] = {
        {"kicked at once", true, 0s, End::PoolCloses},
        {"a new user", true, 0s, End::NewUser},
        {"kicked at once", true, 0s, End::PoolCloses},
        {"a restart", true, 0s, End::Restart},
        {"login refused, left open 30 s", false, 30s, End::PoolCloses},
        {"moved to another host by the pool", true, 0s, End::PoolMovesUs},
        {"lasted 10 s", true, 10s, End::PoolCloses},
        {"kicked at once", true, 0s, End::PoolCloses},
    };
    const int pools[] = {0, 2};
    auto setAll = [&](const std::string& setting) {
        for (int which : pools)
            pool.command("set", setting, which);
    };
    auto accepts = [&] { return pool.accepts(0) + pool.accepts(2); };
    SimulatedClock clock;
    StratumTimings t = clock.timings(StratumTimings{});
    t.readWait = 200ms;
    auto s = connect("sha256", 0, t);
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(waitFor(
            [&] { return accepts() == i + 1 && s->isOnline() && s->isAuthorized() == step.authorised; }, 10s))
            << accepts();
        clock.advance(step.open);
        // The next session's login is settled before this one ends.
        setAll(std::string("\"auth\":") +
               (i + 1 < std::size(steps) && !steps[i + 1].authorised ? "\"refuse\"" : "\"ok\""));
        const int which = pool.clients(0) > 0 ? 0 : 2;
        switch (step.end) {
        case End::PoolCloses:
            pool.command("close", {}, which);
            break;
        case End::NewUser:
            s->setUser("wallet.two");
            break;
        case End::Restart:
            s->stop();
            s->start();
            break;
        case End::PoolMovesUs:
            ASSERT_TRUE(
                pool.sendPieces({"{\"id\":null,\"method\":\"client.reconnect\",\"params\":[\"127.0.0.1\"," +
                                 std::to_string(pool.port(2 - which)) + "]}\n"},
                                which));
            break;
        }
    }
    ASSERT_TRUE(waitFor([&] { return clock.pauses().size() >= 4; }, 10s)) << clock.pauses().size();
    s->stop();
    EXPECT_EQ(clock.pauses(), (std::vector<std::chrono::milliseconds>{10s, 20s, 40s, 10s}));
}

// A pool that kicked six sessions in a row and then behaves again: the miner is back within the longest
// wait, a minute, and its next share is accepted (simulated time from the pool's recovery).
TEST_F(LiveStratum, AKickingPoolThatRecoversIsMinedAgainWithinAMinute)
{
    ASSERT_TRUE(pool.started());
    pool.command("set", R"("kick":6)");
    SimulatedClock clock;
    StratumTimings t = clock.timings(StratumTimings{});
    t.readWait = 200ms;
    auto s = connect("sha256", 0, t);
    auto job = firstJob(7); // each kicked session got its job too
    ASSERT_TRUE(job);
    ASSERT_EQ(pool.accepts(), 7u);
    ASSERT_TRUE(waitFor([&] { return s->hasValidJob(); }));
    const std::vector<std::chrono::milliseconds> pauses = clock.pauses();
    ASSERT_EQ(pauses.size(), 6u);
    // The sixth session was kicked, and the pool recovered, at the end of the fifth pause.
    std::chrono::milliseconds recovered{0};
    for (size_t i = 0; i < 5; ++i)
        recovered += pauses[i];
    auto d = share(*job, 44, true);
    s->submit(d.get());
    ASSERT_TRUE(waitFor([&] { return s->acceptedCount() == 1; }));
    const auto toShare = clock.elapsed() - recovered;
    EXPECT_LE(toShare, 60s) << "from the recovery to the first accepted share: " << toShare.count() << " ms";
}

// The loop fails while connected (here its clock runs out of memory): the connection ends offline with
// its socket closed and no job to work on, and start() brings it back.
TEST_F(LiveStratum, AConnectionWhoseThreadFailsEndsOfflineAndStartsAgain)
{
    ASSERT_TRUE(pool.started());
    std::atomic<bool> fail{false};
    StratumTimings t = quick();
    t.now = [&] {
        if (fail.exchange(false))
            throw std::bad_alloc();
        return StratumTimings::Clock::now();
    };
    auto s = connect("sha256", 0, t);
    ASSERT_TRUE(waitFor([&] { return s->isOnline() && s->hasValidJob(); }, 10s));
    fail = true;
    ASSERT_TRUE(waitFor([&] { return threadsNamed("stratum") == 0; }, 10s));
    EXPECT_FALSE(s->isConnected());
    EXPECT_FALSE(s->isOnline());
    EXPECT_FALSE(s->hasValidJob());
    EXPECT_FALSE(s->currentJob());
    EXPECT_EQ(s->status(), "Disconnected");
    EXPECT_EQ(s->lastError(), "Pool connection failed");
    EXPECT_TRUE(waitFor([&] { return pool.clients() == 0; })) << "the socket is closed";
    s->start();
    EXPECT_TRUE(waitFor([&] { return s->isOnline() && pool.accepts() == 2; }, 10s));
    EXPECT_EQ(threadsNamed("stratum"), 1);
    s->stop();
}

TEST_F(LiveStratum, SlowPiecesAndCoalescedLinesAreNeverLost)
{
    ASSERT_TRUE(pool.started());
    auto s = connect("sha256");
    auto first = firstJob();
    ASSERT_TRUE(first);
    const std::string notify = R"({"id":null,"method":"mining.notify","params":["slow",")" + first->prevHash +
                               R"(","01","02",[],"20000000","1d00ffff","5f5e1000",true]})"
                               "\n";
    std::vector<std::string> pieces;
    for (size_t i = 0; i < notify.size(); i += 17)
        pieces.push_back(notify.substr(i, 17));
    ASSERT_TRUE(pool.sendPieces(pieces, 0, 20));
    ASSERT_TRUE(waitFor([&] { return sink.lastJob()->jobId == "slow"; }));
    std::string two = notify;
    two.replace(two.find("slow"), 4, "c1");
    two += notify;
    two.replace(two.rfind("slow"), 4, "c2");
    ASSERT_TRUE(pool.sendPieces({R"({"id":null,"method":"mining.set_difficulty","params":[8]})"
                                 "\n" +
                                 two}));
    ASSERT_TRUE(waitFor([&] { return sink.lastJob()->jobId == "c2"; }));
    EXPECT_EQ(sink.jobCount(), 4u);
    EXPECT_EQ(sink.lastJob()->difficulty, 8);
    EXPECT_EQ(s->disconnectCount(), 0);
}

// A session is mined at the dialect's difficulty 1 until the pool sets one. A job the pool sends again
// after a new difficulty, as pools with variable difficulty do, goes on with its extranonce2 counter (a
// counter started over hands the boards work they already did) and takes the new difficulty.
TEST_F(LiveStratum, DifficultyStartsAtOneAndAJobSentAgainGoesOnWithItsCounter)
{
    ASSERT_TRUE(pool.started());
    pool.command("set", R"("difficulty":null)");
    auto s = connect("sha256");
    auto job = firstJob();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->difficulty.load(), 1.0);
    EXPECT_EQ(s->difficulty(), 1.0);
    job->extranonce2Counter[0] = 9; // as the work builder leaves it after eight units
    std::string branches;
    for (const AString& b : job->merkleBranches)
        branches += (branches.empty() ? "\"" : ",\"") + b + "\"";
    const std::string again = R"({"id":null,"method":"mining.notify","params":[")" + job->jobId + R"(",")" +
                              job->prevHash + R"(",")" + job->coinbase1 + R"(",")" + job->coinbase2 +
                              R"(",[)" + branches + R"(],")" + job->version + R"(",")" + job->nbits +
                              R"(",")" + job->ntime +
                              R"(",false]})"
                              "\n";
    ASSERT_TRUE(pool.sendPieces({R"({"id":null,"method":"mining.set_difficulty","params":[0.5]})"
                                 "\n" +
                                 again}));
    ASSERT_TRUE(waitFor([&] { return sink.jobCount() == 2; }));
    auto resent = sink.lastJob();
    EXPECT_EQ(resent->extranonce2Counter[0], 9);
    EXPECT_EQ(resent->difficulty.load(), 0.5);
    EXPECT_TRUE(resent->valid);
    EXPECT_TRUE(s->hasValidJob());

    // A notification the job check refuses changes nothing about the current job: sent again after it,
    // the job still goes on with its counter.
    const std::string refused =
        R"({"id":null,"method":"mining.notify","params":["refused","zz","00","00",[],)"
        R"("20000000","1d00ffff","5f5e1000",false]})"
        "\n"; // a prevhash of one byte
    ASSERT_TRUE(pool.sendPieces({refused + again}));
    ASSERT_TRUE(waitFor([&] { return sink.jobCount() == 3; }));
    EXPECT_TRUE(sink.lastJob() == resent) << "the job keeps its record";
    EXPECT_EQ(sink.lastJob()->extranonce2Counter[0], 9);
    EXPECT_TRUE(resent->valid);

    // A new job starts a counter of its own; the job it replaces is no longer valid.
    pool.command("notify", R"("clean":false)");
    ASSERT_TRUE(waitFor([&] { return sink.jobCount() == 4; }));
    auto next = sink.lastJob();
    EXPECT_NE(next->jobId, job->jobId);
    EXPECT_EQ(next->extranonce2Counter[0], 1);
    EXPECT_EQ(next->difficulty.load(), 0.5);
    EXPECT_FALSE(resent->valid);
    s->stop();
}

// The pool gives every connection its own extranonce1 and starts its job ids over, as many do: a share
// found on the first session's job carries the id of the second session's job, and stays home.
TEST_F(LiveStratum, SilenceEndsTheConnectionAndSharesFromOldSessionsStayHome)
{
    ASSERT_TRUE(pool.started());
    StratumTimings t = quick();
    t.silenceLimit = 700ms;
    for (auto [algorithm, which] : {std::pair{"sha256", 0}, std::pair{"k12", 1}}) {
        SCOPED_TRACE(algorithm);
        pool.command("set", R"("per_session":true)", which);
        markLog();
        const size_t jobs = sink.jobCount();
        auto s = connect(algorithm, which, t);
        auto job = firstJob(jobs + 1);
        ASSERT_TRUE(job);
        auto old = share(*job, 44, true, "00000001", which);
        pool.command("set", R"("mute":true)", which);
        ASSERT_TRUE(waitFor(
            [&] {
                return logSinceMark().find("[TST] Connection timeout. Reconnecting...") != std::string::npos;
            },
            10s));
        // The line is written just before the connection is dropped and counted.
        EXPECT_TRUE(waitFor([&] { return s->disconnectCount() == 1; }, 10s)) << s->disconnectCount();
        pool.command("set", R"("mute":false)", which);
        auto next = firstJob(jobs + 2);
        ASSERT_TRUE(next);
        ASSERT_EQ(next->jobId, job->jobId) << "the pool gave the id out again";
        EXPECT_NE(next->extranonce1 + next->sessionId, job->extranonce1 + job->sessionId);
        s->submit(old.get()); // its job belongs to the session that ended
        EXPECT_TRUE(old->answered);
        EXPECT_FALSE(old->accepted);
        s->stop();
        EXPECT_EQ(pool.transcript(which).find("submit"), std::string::npos);
    }
}

TEST_F(LiveStratum, APoolRequestCarryingAShareIdIsAnsweredAndDecidesNoShare)
{
    ASSERT_TRUE(pool.started());
    auto s = connect("sha256");
    auto job = firstJob();
    ASSERT_TRUE(job);
    pool.command("set", R"("mute":true)"); // the share below stays outstanding
    auto d = share(*job, 45, true);
    s->submit(d.get());
    ASSERT_TRUE(waitFor([&] { return pool.transcript().find("\"id\":45, \"did\"") != std::string::npos; }));

    // A request is answered as one, whatever its id; the outstanding share keeps waiting for its answer.
    ASSERT_TRUE(pool.sendPieces({"{\"id\":45,\"method\":\"mining.ping\",\"params\":[]}\n"}));
    EXPECT_TRUE(waitFor([&] {
        return pool.transcript().find("{\"id\":45,\"result\":\"pong\",\"error\":null}\n") !=
               std::string::npos;
    }));
    EXPECT_EQ(s->acceptedCount() + s->rejectedCount(), 0);
    EXPECT_TRUE(sink.verdictList().empty());

    ASSERT_TRUE(pool.sendPieces({"{\"id\":45,\"result\":true,\"error\":null}\n"}));
    ASSERT_TRUE(waitFor([&] { return sink.verdictList().size() == 1; }));
    EXPECT_EQ(sink.verdictList()[0].shareId, 45);
    EXPECT_TRUE(sink.verdictList()[0].accepted);
    EXPECT_EQ(s->acceptedCount(), 1);
}

TEST_F(LiveStratum, WritesFromSeveralThreadsNeverSplitALine)
{
    ASSERT_TRUE(pool.started());
    auto s = connect("sha256");
    auto job = firstJob();
    ASSERT_TRUE(job);
    constexpr int threads = 4, perThread = 40;
    std::vector<std::unique_ptr<DeviceJob>> shares;
    for (int i = 0; i < threads * perThread; ++i) {
        shares.push_back(std::make_unique<DeviceJob>());
        shares.back()->jobId = job->jobId;
        shares.back()->connection = job->connection;
        shares.back()->extranonce2 = "0000ff00";
        shares.back()->nonce = uint32_t(i);
        shares.back()->shareId = 100 + i;
    }
    std::string pings;
    for (int i = 0; i < 50; ++i)
        pings += R"({"id":)" + std::to_string(1000 + i) +
                 R"(,"method":"mining.ping","params":[]})"
                 "\n";
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                s->submit(shares[size_t(t * perThread + i)].get());
                s->keepAlive();
            }
        });
    pool.sendPieces({pings});
    for (auto& w : writers)
        w.join();
    ASSERT_TRUE(waitFor([&] { return sink.verdictList().size() == shares.size(); }, 20s));
    EXPECT_EQ(s->acceptedCount() + s->rejectedCount(), threads * perThread);
    std::string t;
    auto countPongs = [&] {
        t = pool.transcript();
        size_t n = 0;
        for (size_t at = 0; (at = t.find("\"pong\"", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    ASSERT_TRUE(waitFor([&] { return countPongs() == 50; }, 20s));
    size_t start = 0, lines = 0, pongs = 0;
    for (size_t end; (end = t.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = t.substr(start, end - start);
        if (line.empty())
            continue; // the ping's own line feed
        ++lines;
        EXPECT_TRUE(vtjs::isValid(line) && vtjs::parse(line).isObject()) << line;
        pongs += line.find("\"result\":\"pong\"") != std::string::npos;
    }
    EXPECT_EQ(start, t.size());
    EXPECT_EQ(pongs, 50u);
    EXPECT_EQ(lines, 3u + threads * perThread * 2 + pongs);
}

// The pool answers no share, so every share ends counted as dropped, each reason logged once: refused
// for the full queue, still queued when the connection ended, or written and left without an answer.
// The pool reads again after the connection ended and its transcript holds exactly the shares the
// session's line counts as unanswered (new connections are closed at once meanwhile, so nothing else
// comes between its lines).
TEST_F(LiveStratum, APoolThatStopsReadingNeverHoldsAWriterAndEndsTheConnectionWithinItsBound)
{
    ASSERT_TRUE(pool.started());
    StratumTimings t = quick();
    t.writeWait = 1500ms;
    auto s = connect("sha256", 0, t);
    auto job = firstJob();
    ASSERT_TRUE(job);
    pool.command("set", R"("deaf":true,"close_on_connect":true)");
    markLog();
    DeviceJob d;
    d.jobId = job->jobId;
    d.connection = job->connection;
    d.extranonce2 = std::string(60000, 'a'); // large lines fill the socket buffers soon
    // Shares and pings (the miner core's and the pool manager's threads) while the socket backs up, until
    // the connection thread gives up on a queue that took nothing for the write bound.
    std::chrono::steady_clock::duration longest{};
    int submitted = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            d.shareId = 100 + submitted++;
            auto at = std::chrono::steady_clock::now();
            s->submit(&d);
            s->keepAlive();
            longest = std::max(longest, std::chrono::steady_clock::now() - at);
            return s->disconnectCount() >= 1; // attempts closed at once may follow it soon
        },
        20s));
    EXPECT_LT(longest, 1200ms) << "a write waited for the socket"; // for the 1.5 s write bound
    const std::string log = logSinceMark();
    auto lines = [&](const std::string& text) {
        int n = 0;
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    EXPECT_EQ(lines("[TST] Share not written: the pool is not reading (write queue full)\n"), 1) << log;
    EXPECT_EQ(lines(" not written: the connection ended first\n"), 1) << log;
    EXPECT_NE(log.find("[TST] Connection interrupted. Reconnecting..."), std::string::npos);
    EXPECT_EQ(s->droppedShareCount(), submitted);
    std::smatch unanswered;
    ASSERT_TRUE(std::regex_search(log, unanswered,
                                  std::regex(R"(\[TST\] (\d+) share\(s\) got no answer in this session)")))
        << log;
    pool.command("set", R"("deaf":false,"mute":true)"); // an answer would meet a closed socket: reset
    auto written = [&] {
        const std::string text = pool.transcript();
        int n = 0;
        for (size_t at = 0; (at = text.find(", \"did\":\"\"}\n", at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return written() == std::stoi(unanswered[1]); }, 10s))
        << written() << " written; " << unanswered[0];
    EXPECT_GT(written(), 0);
    pool.command("set", R"("close_on_connect":false,"mute":false)");
    EXPECT_TRUE(waitFor([&] { return s->isAuthorized() && s->hasValidJob(); }, 10s)) << "mining again";
}

// A link that stalls after the pool took the shares, ended by the silence limit, by the pool or by the
// program: the shares left without an answer count as dropped, one line for the session says how many,
// and the miner core learns each of them once, as not accepted. Every share written ends in exactly one
// of accepted, rejected and dropped.
TEST_F(LiveStratum, SharesUnansweredWhenTheSessionEndsCountAsDroppedInOneLine)
{
    ASSERT_TRUE(pool.started());
    StratumTimings silent = quick();
    silent.silenceLimit = 3000ms;
    struct Case
    {
        const char* name;
        StratumTimings timings;
        std::function<void(Stratum&)> end;
    };
    const Case cases[] = {
        {"the silence limit", silent, [](Stratum&) {}},
        {"the pool closes", quick(), [&](Stratum&) { pool.command("close"); }},
        {"the program disconnects", quick(), [](Stratum& s) { s.requestDisconnect(); }},
    };
    constexpr int answered = 3, stalled = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        markLog();
        const size_t jobs = sink.jobCount(), heard = sink.verdictList().size();
        auto s = connect("sha256", 0, c.timings);
        auto job = firstJob(jobs + 1);
        ASSERT_TRUE(job);
        ASSERT_NO_FATAL_FAILURE(writeShares(*s, *job, 1000, answered));
        ASSERT_TRUE(waitFor([&] { return s->acceptedCount() + s->rejectedCount() == answered; }));
        pool.command("set", R"("hold":true)");
        ASSERT_NO_FATAL_FAILURE(writeShares(*s, *job, 2000, stalled));
        c.end(*s);
        ASSERT_TRUE(waitFor([&] { return s->disconnectCount() >= 1; }, 10s));
        EXPECT_EQ(s->acceptedCount() + s->rejectedCount() + s->droppedShareCount(), answered + stalled);
        EXPECT_EQ(s->droppedShareCount(), stalled);
        const std::string log = logSinceMark();
        EXPECT_NE(log.find("[TST] 300 share(s) got no answer in this session: counted as dropped\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("got no answer"), log.rfind("got no answer")) << "one line for the session";
        const std::map<int, bool> verdicts = verdictsOf(s.get(), heard);
        EXPECT_EQ(verdicts.size(), size_t(answered + stalled));
        EXPECT_EQ(std::count_if(verdicts.begin(), verdicts.end(),
                                [](auto& v) { return v.first >= 2000 && !v.second; }),
                  stalled);
        s->stop();
        pool.command("release");
    }
}

// A stalled link that comes back: every answer the pool still sends counts as it says, also with more
// than a thousand shares waiting. Past the waiting list's bound the oldest are given up and count as
// dropped at once, and their late answers count nothing: the counts add up to the pool's tally, each
// share reaches the miner core once, and the session's one line tells the shares given up.
TEST_F(LiveStratum, AnswersAfterAStallCountAsTheySayAndTheWaitingListStaysBounded)
{
    ASSERT_TRUE(pool.started());
    const int bound = int(Stratum::maxOutstanding);
    for (const int written : {1500, bound + 100}) {
        SCOPED_TRACE(written);
        const int givenUp = std::max(written - bound, 0);
        pool.command("reset");
        const size_t jobs = sink.jobCount(), heard = sink.verdictList().size();
        auto s = connect("sha256");
        auto job = firstJob(jobs + 1);
        ASSERT_TRUE(job);
        pool.command("set", R"("hold":true)");
        ASSERT_NO_FATAL_FAILURE(writeShares(*s, *job, 100, written));
        EXPECT_EQ(s->droppedShareCount(), givenUp) << "given up as later shares came";
        EXPECT_EQ(s->acceptedCount() + s->rejectedCount(), 0);
        pool.command("release");
        ASSERT_TRUE(
            waitFor([&] { return s->acceptedCount() + s->rejectedCount() == written - givenUp; }, 120s))
            << s->acceptedCount() << " accepted, " << s->rejectedCount() << " rejected";
        EXPECT_EQ(s->acceptedCount() + s->rejectedCount() + s->droppedShareCount(), tally("verdicts"));
        // The miner core learns each share once: the pool's own verdict, or not accepted for those given up.
        std::map<int, bool> expected;
        for (const auto& v : pool.state()["verdicts"].elements())
            expected[v[0].asInt()] = v[1].asInt() == 0 && v[0].asInt() >= 100 + givenUp;
        EXPECT_EQ(verdictsOf(s.get(), heard), expected);
        int accepted = 0;
        for (const auto& [id, yes] : expected)
            accepted += yes;
        EXPECT_EQ(s->acceptedCount(), accepted);
        markLog();
        s->stop();
        const std::string log = logSinceMark();
        const std::string told = "[TST] 100 share(s) got no answer in this session: counted as dropped\n";
        EXPECT_EQ(log.find(givenUp > 0 ? told : "got no answer") != std::string::npos, givenUp > 0) << log;
        EXPECT_EQ(s->droppedShareCount(), givenUp) << "the shares answered are not counted again";
    }
}

TEST_F(LiveStratum, Sha3SharesAreNotWrittenWithoutAForm)
{
    ASSERT_TRUE(pool.started());
    auto s = connect("sha3");
    auto job = firstJob();
    ASSERT_TRUE(job);
    DeviceJob d;
    d.jobId = job->jobId;
    d.connection = job->connection;
    d.shareId = 44;
    s->submit(&d);
    EXPECT_TRUE(d.answered);
    EXPECT_FALSE(d.accepted);
    EXPECT_EQ(s->droppedShareCount(), 1);
    s->stop();
    EXPECT_EQ(pool.transcript().find("submit"), std::string::npos);
    EXPECT_EQ(pool.transcript().find("\n\n\n"), std::string::npos) << "no lone line feed for a share";
}

// Out of descriptors, a connection cannot make the wake-up that lets a stop cut a read short: it does not
// start, says why once however often it is asked, and starts once descriptors are free again (run in a
// child process, whose descriptor limit is lowered).
TEST_F(LiveStratum, AConnectionWithoutItsWakeUpDoesNotStartAndSaysWhy)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto outOfDescriptors = [&] {
        auto fail = [](const char* why) {
            std::fprintf(stderr, "%s\n", why);
            std::exit(1);
        };
        Stratum s("sha256", "TST", "127.0.0.1", pool.port(), false);
        s.setUser("wallet.one");
        s.setTimings(quick());
        // The sanitizer reads what it needs to check the log's formatting and the thread's start while
        // descriptors are free.
        logError("[{}] {}", "TST", fmt::format("warm-up ({})", std::strerror(EMFILE)));
        s.start();
        s.stop();
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        rlimit low{rlim_t(openDescriptors() + 8), limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0)
            fail("cannot lower the descriptor limit");
        std::vector<int> taken;
        for (int fd; (fd = dup(2)) >= 0;)
            taken.push_back(fd);
        markLog();
        for (int i = 0; i < 3; ++i)
            s.start();
        const bool started = s.isStarted();
        for (int fd : taken)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &limit);
        if (started || threadsNamed("stratum") != 0)
            fail("the connection started without its wake-up");
        const std::string why = "Cannot start the connection: no wake-up descriptor (Too many open files)";
        if (s.lastError() != why)
            fail(("last error: " + std::string(s.lastError())).c_str());
        const std::string log = logSinceMark();
        if (log != "[TST] " + why + "\n")
            fail(("not one line: " + log).c_str());
        s.start();
        if (!s.isStarted() || !waitFor([&] { return s.isOnline(); }, 10s))
            fail("the connection did not start with descriptors free");
        s.stop();
        std::exit(0);
    };
    EXPECT_EXIT(outOfDescriptors(), ::testing::ExitedWithCode(0), "");
}

TEST_F(LiveStratum, StopDuringALongReadReturnsPromptlyAndLeavesNothingBehind)
{
    ASSERT_TRUE(pool.started());
    StratumTimings t; // the program's own waits: a read may wait 90 s
    t.reconnectDelay = 300ms;
    auto s = connect("sha256", 0, t);
    ASSERT_TRUE(firstJob());
    ASSERT_EQ(threadsNamed("stratum"), 1);
    int disconnects = s->disconnectCount();
    auto begun = std::chrono::steady_clock::now();
    s->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_FALSE(s->isConnected());
    EXPECT_EQ(s->status(), "Disconnected");
    EXPECT_EQ(s->disconnectCount(), disconnects + 1);
    EXPECT_EQ(threadsNamed("stratum"), 0);
    markLog();
    DeviceJob late;
    s->submit(&late); // not online: nothing is written, nothing breaks, the shares are counted
    s->submit(&late);
    EXPECT_EQ(s->droppedShareCount(), 2);
    EXPECT_EQ(logSinceMark(), "[TST] Share not written: the pool is not connected\n");
    EXPECT_TRUE(waitFor([&] { return pool.clients() == 0; }));
}

// A stop that comes as the loop takes its pending wake-ups, before a read of the program's length, ends
// that read at once: the loop looks at its stop only after taking them.
TEST_F(LiveStratum, AStopAsTheLoopTakesItsWakeUpsIsNotLost)
{
    ASSERT_TRUE(pool.started());
    DrainHold hold([&] { return sink.jobCount() == 2; }); // the line of the second job was handled
    StratumTimings t = quick();
    t.readWait = 20s;
    auto s = connect("k12", 1, hold.timings(t)); // the login dialect: no ping answer on its way
    ASSERT_TRUE(firstJob());
    pool.command("notify", {}, 1);
    ASSERT_TRUE(waitFor([&] { return hold.held(); }, 10s));
    const auto begun = std::chrono::steady_clock::now();
    s->stop();
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_LT(took, 5s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(threadsNamed("stratum"), 0);
}

// An attempt the program ends itself is no failure of the pool, and a start begins without a pause: a new
// user or a restart while the pool keeps the subscribe unanswered, and a restart just after a refused
// authorisation, are online again at once, not after the reconnect delay.
TEST_F(LiveStratum, AnAttemptTheProgramEndsIsNoFailureAndAStartDoesNotWait)
{
    ASSERT_TRUE(pool.started());
    enum class Act
    {
        NewUser,
        Restart,
    };
    struct Case
    {
        const char* what;
        const char* setting;   // the pool's until the act
        bool holdAfterRefusal; // the act comes as the loop takes its wake-ups after the refusal
        Act act;
    } cases[] = {
        {"a new user during the subscribe", R"("mute":true)", false, Act::NewUser},
        {"a restart during the subscribe", R"("mute":true)", false, Act::Restart},
        {"a restart after a refused authorisation", R"("auth":"error")", true, Act::Restart},
    };
    StratumTimings t = quick();
    t.reconnectDelay = t.reconnectCap = 20s;
    t.subscribeWait = 20s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pool.command("set", c.setting);
        pool.command("reset");
        markLog();
        const size_t jobs = sink.jobCount();
        Stratum* self = nullptr;
        DrainHold hold([&] { return c.holdAfterRefusal && self->lastError() == "Authorization failed"; });
        auto s = std::make_unique<Stratum>("sha256", "TST", "127.0.0.1", pool.port(), false);
        self = s.get();
        s->setUser("wallet.one");
        s->setTimings(hold.timings(t));
        s->start();
        ASSERT_TRUE(waitFor(
            [&] {
                return c.holdAfterRefusal ? hold.held()
                                          : pool.transcript().find("mining.subscribe") != std::string::npos;
            },
            10s));
        pool.command("set", R"("mute":false,"auth":"ok")");
        const auto begun = std::chrono::steady_clock::now();
        if (c.act == Act::NewUser) {
            s->setUser("wallet.two");
        } else {
            s->stop();
            s->start();
        }
        EXPECT_TRUE(waitFor([&] { return s->isAuthorized() && sink.jobCount() > jobs; }, 5s))
            << "online again only after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                   .count()
            << " ms";
        s->stop();
        const std::string log = logSinceMark();
        EXPECT_EQ(log.find("Reconnect in"), std::string::npos) << log;
        EXPECT_EQ(log.find("subscribe"), std::string::npos) << log;
    }
}

} // namespace
