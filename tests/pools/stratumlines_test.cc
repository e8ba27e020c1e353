// The handlers of both dialects, fed lines directly (no connection).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/pools/poolfixture.h"
#include "vlib/byteorder.h"

namespace {

// Builds one mining.notify line ending in a newline. The defaults give a 32-byte prevhash (64 hex
// digits), an 8-digit version and one 32-byte merkle branch, so a test can break a single field by
// overriding just that argument.
std::string notify(const std::string& id, const std::string& prevhash = std::string(64, 'a'),
                   const std::string& version = "20000000", const std::string& branch = std::string(64, 'b'))
{
    return R"({"id":null,"method":"mining.notify","params":[")" + id + R"(",")" + prevhash +
           R"(","01000000","ffffffff",[")" + branch + R"("],")" + version +
           R"(","1d00ffff","5f5e1000",true]})"
           "\n";
}

// An answer to request id 2 with result true; the tests use it as the authorisation reply, which
// hands the held job to the sink.
const std::string authorized = R"({"id":2,"result":true,"error":null})"
                               "\n";

// The pool here speaks the mining.* dialect; sink and logSinceMark come from PoolTest.
class MiningLines : public PoolTest
{
protected:
    // The coin tag "BTC" is the one the expected log lines carry in brackets.
    Stratum pool{"sha256", "BTC", "127.0.0.1", 3333, false};
};

TEST_F(MiningLines, JobsReachTheMinerCoreOnlyOnceAuthorised)
{
    pool.handleLine(notify("j1"));
    EXPECT_EQ(sink.jobCount(), 0u);
    EXPECT_EQ(pool.currentJob(), nullptr); // held, but not handed out before the authorisation
    pool.handleLine(authorized);
    ASSERT_EQ(sink.jobCount(), 1u);
    auto first = sink.lastJob();
    EXPECT_EQ(first->jobId, "j1");
    EXPECT_TRUE(first->valid);
    EXPECT_EQ(first->merkleBranches.size(), 1u);
    // In this dialect the handed-over job's extranonce2 counter starts at 1, while the login
    // dialect's starts at 0.
    EXPECT_EQ(first->extranonce2Counter[0], 1);
    pool.handleLine(notify("j2"));
    ASSERT_EQ(sink.jobCount(), 2u);
    // The new notify turns the job already handed out invalid; the test still holds its pointer,
    // so it can read the flag.
    EXPECT_FALSE(first->valid);
    EXPECT_EQ(pool.currentJob()->jobId, "j2");
}

TEST_F(MiningLines, RefusedAuthorisationHandsNoJobOver)
{
    pool.handleLine(notify("j1"));
    // A plain false result neither hands the job over nor disconnects, and jobs that arrive
    // afterwards stay held too.
    pool.handleLine(R"({"id":2,"result":false,"error":null})");
    EXPECT_EQ(sink.jobCount(), 0u);
    EXPECT_EQ(pool.disconnectCount(), 0);
    pool.handleLine(notify("j2"));
    EXPECT_EQ(sink.jobCount(), 0u);
    // Only an answer carrying an error array disconnects, and its message text is logged after
    // "Authorization failed: ".
    pool.handleLine(R"({"id":2,"result":null,"error":[24,"Unauthorized worker",null]})");
    EXPECT_EQ(pool.disconnectCount(), 1);
    EXPECT_EQ(pool.lastError(), "Authorization failed");
    EXPECT_NE(logSinceMark().find("Authorization failed: Unauthorized worker"), std::string::npos);
}

TEST_F(MiningLines, MalformedJobsNeverReplaceTheCurrentOne)
{
    pool.handleLine(authorized);
    pool.handleLine(notify("good"));
    const std::string bad[] = {
        notify("a", std::string(62, 'a')),                   // prevhash 31 bytes
        notify("b", std::string(64, 'a'), "2000000"),        // odd version
        notify("c", std::string(64, 'a'), "20000000", "00"), // short branch
        notify(""),                                          // no job id
        R"({"method":"mining.notify","params":["d","aa"]})", // too few params
        R"({"method":"mining.notify","params":{"a":1}})",    // params not a list
        "not json at all\n",
    };
    // Each bad line comes after a good job, so the checks below show that a refused line stores
    // nothing and touches no earlier state.
    for (const auto& line : bad)
        pool.handleLine(line);
    EXPECT_EQ(sink.jobCount(), 1u);
    auto good = sink.lastJob();
    EXPECT_TRUE(pool.currentJob() == good);
    EXPECT_TRUE(good->valid) << "a refused notification leaves the current job valid";
    // The count reaching 2 with the same pointer proves that none of the bad lines replaced the
    // current job.
    pool.handleLine(authorized); // so it is handed over again, as it is
    EXPECT_EQ(sink.jobCount(), 2u);
    EXPECT_TRUE(sink.lastJob() == good);
    const std::string log = logSinceMark();
    // The non-JSON line is logged with its raw text after "Invalid cmd: ".
    EXPECT_NE(log.find("[BTC] Job a refused: bad prevhash"), std::string::npos) << log;
    EXPECT_NE(log.find("[BTC] Internal err: Invalid cmd: not json at all"), std::string::npos) << log;
}

TEST_F(MiningLines, DifficultyTakesOnlyFinitePositiveValues)
{
    // A refused value keeps the previous difficulty, so expected repeats the last accepted one
    // (0.5, then 2, then 64). Quoted numbers are taken when positive. Infinity (1e999), zero,
    // negatives, 1e-999 (which underflows to zero as a double) and a 500000-digit number (which
    // overflows) are refused, while 1e300 is finite and taken.
    struct Case
    {
        std::string value;
        double expected;
    } cases[] = {
        {"0.5", 0.5},
        {"\"2\"", 2},
        {"-1", 2},
        {"\"-0.5\"", 2},
        {"\"abc\"", 2},
        {"64", 64},
        {"1e999", 64},
        {"0", 64},
        {"-1e999", 64},
        {"1e-999", 64},
        {std::string(500000, '9'), 64},
        {"1e300", 1e300},
    };
    for (const auto& c : cases) {
        pool.handleLine(std::string(R"({"id":null,"method":"mining.set_difficulty","params":[)") + c.value +
                        "]}");
        EXPECT_EQ(pool.difficulty(), c.expected) << c.value.substr(0, 20);
    }
    // For the odo algorithm the requested value is not kept as sent: 0.5 comes back as 0.51.
    Stratum odo("odo", "DGB", "127.0.0.1", 1, false);
    odo.handleLine(R"({"method":"mining.set_difficulty","params":[0.5]})");
    EXPECT_DOUBLE_EQ(odo.difficulty(), 0.51);
}

TEST_F(MiningLines, ExtranonceChangesOnlyWithValidValues)
{
    // The pool is authorised first, so each notify reaches the sink at once and lastJob shows the
    // state after every case.
    pool.handleLine(authorized);
    // Each case sends set_extranonce and then a notify, so the new job shows the extranonce1 and
    // extranonce2 size in force. Sizes 1 and 17, the non-hex "xyz1", a missing size and a size
    // given as text all leave "abcd"/4 in place, while 16 is taken.
    struct Case
    {
        const char* params;
        const char* extranonce1;
        int size;
    } cases[] = {
        {R"(["abcd",4])", "abcd", 4},   {R"(["beef",1])", "abcd", 4}, {R"(["beef",17])", "abcd", 4},
        {R"(["xyz1",8])", "abcd", 4},   {R"(["beef"])", "abcd", 4},   {R"(["beef","8"])", "abcd", 4},
        {R"(["0102",16])", "0102", 16},
    };
    for (const auto& c : cases) {
        pool.handleLine(std::string(R"({"method":"mining.set_extranonce","params":)") + c.params + "}");
        pool.handleLine(notify("n"));
        auto job = sink.lastJob();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->extranonce1, c.extranonce1) << c.params;
        EXPECT_EQ(job->extranonce2Size, c.size) << c.params;
        EXPECT_EQ(job->extranonce2Length, c.size) << c.params;
    }
}

TEST_F(MiningLines, ReconnectTargetsAreCheckedAndTheHostListStaysBounded)
{
    // A taken target counts as exactly one disconnect; a refused target or a repeat of a known
    // host leaves the count alone. A scheme prefix, a slash, an empty host, a port of 0, above
    // 65535, non-numeric, fractional or huge are all refused, while a port written as digit text
    // is accepted.
    struct Case
    {
        const char* params;
        bool added;
    } cases[] = {
        {R"(["pool2.example",3334])", true},       {R"(["pool2.example",3334])", false}, // known already
        {R"(["10.0.0.7","3335"])", true},                                                // port as text
        {R"(["stratum+tcp://evil",3336])", false}, {R"(["evil/path",3336])", false},
        {R"(["evil.example",0])", false},          {R"(["evil.example",70000])", false},
        {R"(["evil.example","x"])", false},        {R"(["",3336])", false},
        {R"(["evil.example",1e20])", false},       {R"(["evil.example",3336.5])", false},
    };
    int disconnects = pool.disconnectCount();
    for (const auto& c : cases) {
        pool.handleLine(std::string(R"({"method":"client.reconnect","params":)") + c.params + "}");
        EXPECT_EQ(pool.disconnectCount(), disconnects + (c.added ? 1 : 0)) << c.params;
        disconnects = pool.disconnectCount();
    }
    EXPECT_TRUE(pool.hasHost("pool2.example", 3334));
    EXPECT_TRUE(pool.hasHost("10.0.0.7", 3335));
    // Offers 100 ports of one host; the host at port 4000 + maxHosts must be absent, so the list
    // stops growing before it takes all of them.
    for (int port = 4000; port < 4100; ++port)
        pool.handleLine(R"({"method":"client.reconnect","params":["h.example",)" + std::to_string(port) +
                        "]}");
    EXPECT_FALSE(pool.hasHost("h.example", 4000 + int(IStratum::maxHosts)));
}

TEST_F(MiningLines, RequestsAndUnknownAnswersAreNeverShareVerdicts)
{
    // This pool has submitted no share, so a request, a bare true result and error answers must
    // change neither the counters nor the verdict list.
    pool.handleLine(R"({"id":45,"method":"mining.ping","params":[]})");
    pool.handleLine(R"({"id":46,"result":true,"error":null})");
    pool.handleLine(R"({"id":47,"result":null,"error":[23,"Low difficulty share",null]})");
    pool.handleLine(R"({"id":6,"result":null,"error":[20,"Method not found",null]})");
    EXPECT_EQ(pool.acceptedCount(), 0);
    EXPECT_EQ(pool.rejectedCount(), 0);
    EXPECT_TRUE(sink.verdictList().empty());
}

TEST_F(MiningLines, PoolTextsReachTheLogEscaped)
{
    // The message carries a raw ESC followed by a terminal sequence. The log must hold it as the
    // four characters \x1b with no raw ESC byte, while the braces pass through unchanged.
    pool.handleLine("{\"method\":\"client.show_message\",\"params\":[\"\\u001b[2Jhello {}\"]}");
    const std::string log = logSinceMark();
    EXPECT_NE(log.find("\\x1b[2Jhello {}"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // U+009B, the 8-bit CSI, as JSON and UTF-8 carry it.
    pool.handleLine("{\"method\":\"client.show_message\",\"params\":[\"\\u009b2Jbye\"]}");
    const std::string c1 = logSinceMark();
    // The two UTF-8 bytes are each escaped separately, so the log shows \xc2\x9b rather than the
    // code point.
    EXPECT_NE(c1.find("\\xc2\\x9b2Jbye"), std::string::npos) << c1;
    EXPECT_EQ(c1.find("\xc2\x9b"), std::string::npos);
}

// A login answer for request id 1 carrying session "sess-1" and first job "k1"; the default blob
// is 152 hex digits, which is 76 bytes.
std::string loginAnswer(const std::string& target, const std::string& blob = std::string(152, '0'))
{
    return R"({"id":1,"jsonrpc":"2.0","error":null,"result":{"id":"sess-1","status":"OK","job":{"blob":")" +
           blob + R"(","job_id":"k1","target":")" + target + R"("}}})";
}

std::string jobMessage(const std::string& id, const std::string& target,
                       const std::string& blob = std::string(152, '1'))
{
    return R"({"jsonrpc":"2.0","method":"job","params":{"blob":")" + blob + R"(","job_id":")" + id +
           R"(","target":")" + target + R"("}})";
}

// The pool of the k12 algorithm speaks the login dialect.
class LoginLines : public PoolTest
{
protected:
    Stratum pool{"k12", "K12", "127.0.0.1", 3333, false};
};

TEST_F(LoginLines, LoginAnswerAuthorisesAndCarriesTheFirstJob)
{
    // In this dialect the login answer alone both authorises the pool and delivers a job.
    pool.handleLine(loginAnswer("0000000001000000"));
    EXPECT_TRUE(pool.isAuthorized());
    EXPECT_EQ(pool.sessionId(), "sess-1");
    ASSERT_EQ(sink.jobCount(), 1u);
    auto job = sink.lastJob();
    EXPECT_EQ(job->jobId, "k1");
    EXPECT_EQ(job->sessionId, "sess-1");
    EXPECT_EQ(job->extranonce2Length, 4);
    EXPECT_EQ(job->extranonce2Counter[0], 0);
    // The target bytes 00 00 00 00 01 00 00 00, read little-endian, give the threshold 1<<32;
    // target64 is expected to hold that value passed through byteorder::bswap.
    EXPECT_EQ(job->target64, byteorder::bswap(uint64_t(1) << 32));
    // The expected value is 18446744073709.55 / 2^32, about 4294.97, which the log prints as
    // 4295M.
    EXPECT_DOUBLE_EQ(pool.difficulty(), 18446744073709.55 / 4294967296.0);
    pool.handleLine(jobMessage("k2", "0000000001000000"));
    EXPECT_EQ(sink.jobCount(), 2u);
    const std::string log = logSinceMark();
    EXPECT_NE(log.find("[K12] Stratum Auth: sess-1"), std::string::npos) << log;
    EXPECT_NE(log.find("[K12] Mining difficulty is set to 4295M"), std::string::npos) << log;
    // find and rfind agree only when the word occurs at most once, so the second job with the same
    // target adds no difficulty line.
    EXPECT_EQ(log.find("difficulty"), log.rfind("difficulty")) << "the same target logs once";
}

TEST_F(LoginLines, TargetsAreWidenedOrRefusedAndBadJobsNeverReachTheMinerCore)
{
    pool.handleLine(loginAnswer("0000000001000000"));
    // A 4-byte target is widened into the upper half of the threshold: "b88d0600" read
    // little-endian is 0x00068db8, which is then shifted left by 32. Longer targets use their
    // first 8 bytes, while zero targets, 5- or 7-byte targets and non-hex digits are refused.
    // Blobs of 92 and 442 digits (46 and 221 bytes) are refused, and 94 digits (47 bytes) are
    // taken.
    struct Case
    {
        std::string line;
        bool taken;
        uint64_t threshold;
    } cases[] = {
        {jobMessage("w4", "b88d0600"), true, 0x00068db8ull << 32},
        {jobMessage("z8", "0000000000000000"), false, 0},
        {jobMessage("z4", "00000000"), false, 0},
        {jobMessage("b5", "0000000000"), false, 0},
        {jobMessage("t9", "000000000100000099"), true, 1ull << 32}, // the first 8 bytes of a longer one
        {jobMessage("t32", "0000000002000000" + std::string(48, 'f')), true, 2ull << 32},
        {jobMessage("t7", "00000000010000"), false, 0},
        {jobMessage("hx", "zz00000000000000"), false, 0},
        {jobMessage("s46", "0000000001000000", std::string(92, '0')), false, 0},
        {jobMessage("l221", "0000000001000000", std::string(442, '0')), false, 0},
        {jobMessage("ok47", "0000000001000000", std::string(94, '0')), true, 1ull << 32},
    };
    for (const auto& c : cases) {
        size_t before = sink.jobCount();
        pool.handleLine(c.line);
        // ASSERT stops at the first wrong count, so lastJob is never read for a job from another
        // case.
        ASSERT_EQ(sink.jobCount(), before + (c.taken ? 1 : 0)) << c.line;
        if (c.taken) {
            EXPECT_EQ(sink.lastJob()->target64, byteorder::bswap(c.threshold)) << c.line;
        }
    }
    // Even after the refused zero targets, the difficulty stays finite.
    EXPECT_TRUE(std::isfinite(pool.difficulty()));
}

TEST_F(LoginLines, ErrorsBeforeAndAfterTheLogin)
{
    // An error answer to the login, before any session exists, sets lastError to its message and
    // disconnects once.
    pool.handleLine(
        R"({"id":1,"jsonrpc":"2.0","result":null,"error":{"code":24,"message":"Unauthenticated"}})");
    EXPECT_EQ(pool.lastError(), "Unauthenticated");
    EXPECT_EQ(pool.disconnectCount(), 1);
    pool.handleLine(loginAnswer("0000000001000000"));
    // These answers carry ids that no request of this pool awaits, so the counters and the
    // connection must stay as they were.
    pool.handleLine(
        R"({"id":6,"jsonrpc":"2.0","result":null,"error":{"code":20,"message":"Unknown method"}})");
    pool.handleLine(R"({"id":45,"jsonrpc":"2.0","result":null,"error":"Low difficulty share"})");
    pool.handleLine(R"({"id":45,"jsonrpc":"2.0","error":null,"result":{"status":"OK"}})");
    EXPECT_EQ(pool.rejectedCount(), 0); // no share of ours is outstanding
    EXPECT_EQ(pool.acceptedCount(), 0);
    EXPECT_EQ(pool.disconnectCount(), 1);
    // A job with no params is logged as malformed, and an unknown method is logged by name.
    pool.handleLine(R"({"id":null,"jsonrpc":"2.0","method":"job"})");
    pool.handleLine(R"({"jsonrpc":"2.0","method":"boom","params":{}})");
    const std::string log = logSinceMark();
    EXPECT_NE(log.find("[K12] Received malformed command"), std::string::npos) << log;
    EXPECT_NE(log.find("[K12] Received unknown method 'boom'"), std::string::npos) << log;
}

} // namespace

namespace {

TEST_F(MiningLines, ProfitabilityFollowsTheProfitModel)
{
    Stratum alien("sha256", "alien", "127.0.0.1:1", 0, true);
    for (IStratum* p : {static_cast<IStratum*>(&pool), static_cast<IStratum*>(&alien)})
        p->setProfitability(2.5);
    EXPECT_EQ(pool.profitability(), 2.5);
    // The profit model changes after both pools got 2.5, and the later reads go through the new
    // model, giving 0 for pool and 2.5 for alien.
    setConf(R"({"user":"w","profit_model":"D1"})");
    EXPECT_EQ(pool.profitability(), 0) << "no verified image of the algorithm";
    EXPECT_EQ(alien.profitability(), 2.5);
    EXPECT_EQ(alien.currentHost(), "127.0.0.1:1:0");
}

} // namespace
