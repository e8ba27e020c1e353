#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "api/apicommand.h"
#include "api/reports.h"
#include "app/app.h"
#include "devices/idevice.h"
#include "maker/cloudmanager.h"
#include "mining/sharescore.h"
#include "pools/istratum.h"
#include "tests/support/fakedevice.h"
#include "utils/systeminfo.h"

namespace {

class CountingPool : public IStratum
{
public:
    explicit CountingPool(const AString& algorithm = "sha256", const AString& symbol = "BTC")
        : IStratum(algorithm, symbol, "pool.example", 3333, false)
    {
        accepted_ = 7;
        rejected_ = 2;
        disconnects_ = 3;
        droppedShares_ = 4;
        difficulty_ = 0.5;
    }
    void requestDisconnect() override {}
    void submit(DeviceJob*) override {}
    void setDifficulty(double d) { difficulty_ = d; }
};

// The object of the default fake, allocated to RVN and working; the cases below edit it.
const std::string workingDevice =
    "{\"serial\":\"VT01-0001\",\"type\":\"USB\",\"name\":\"VT01\",\"version\":\"1.2\","
    "\"firmware\":\"n/a\",\"lasterror\":\"\",\"working\":true,\"status\":\"Working\","
    "\"allocation\":\"RVN\",\"algo\":\"sha256\",\"hashrate\":1500000.000000,"
    "\"expected\":2000000.000000,\"temp\":45.250000,\"vcc\":0.950000,\"vccaux\":1.800000,"
    "\"power\":0,\"accepted\":0,\"rejected\":0,\"hw\":0,\"uptime\":120,"
    "\"proven_1m\":214751641.650000,\"proven_5m\":42950328.330000,\"proven_15m\":14316776.110000}";

TEST(Reports, DeviceObjectTable)
{
    const CountingPool rvnPool("sha256", "RVN");
    const CountingPool* rvn = &rvnPool;
    // keccak and keccakc share one algorithm id and one image: the slot reads "keccak" either way.
    const CountingPool keccakc("keccakc", "RVN");
    const CountingPool sha256("sha256", "RVN");
    struct Case
    {
        const char* name;
        const char* bios;
        bool busy;
        const char* algo;
        int bus;
        bool allocated;
        const IStratum* pool;
        std::vector<std::string> changes; // "from|to" edits of the default object
    } cases[] = {
        {"allocated and working", "1.2 build 7", true, "sha256", 0, true, rvn, {}},
        {"a keccak slot mining for a keccakc pool",
         "1.2",
         true,
         "keccak",
         0,
         true,
         &keccakc,
         {"\"sha256\"|\"keccakc\""}},
        {"a keccak slot allocated to a sha256 pool, before its image",
         "1.2",
         true,
         "keccak",
         0,
         true,
         &sha256,
         {"\"sha256\"|\"keccak\""}},
        {"allocated, not busy",
         "1.2",
         false,
         "sha256",
         0,
         true,
         rvn,
         {"\"working\":true|\"working\":false", "Working|Idle"}},
        {"not allocated", "1.2", true, "sha256", 0, false, nullptr, {"Working|Idle", "\"RVN\"|\"Unknown\""}},
        {"allocation without pool", "1.2", true, "sha256", 0, true, nullptr, {"\"RVN\"|\"Unknown\""}},
        {"not programmed",
         "1.2",
         false,
         nullptr,
         0,
         false,
         nullptr,
         {"\"working\":true|\"working\":false", "Working|Idle", "\"RVN\"|\"Unknown\"",
          "\"sha256\"|\"Not programmed\"", "\"uptime\":120|\"uptime\":0"}},
        {"empty version, other bus", "", true, "sha256", 255, true, rvn, {"\"1.2\"|\"\"", "\"USB\"|\"Unk\""}},
    };
    for (const auto& c : cases) {
        FakeDevice d("VT01-0001", c.bios);
        d.busy = c.busy;
        d.algo = c.algo;
        d.bus = c.bus;
        // One share of sha256's difficulty 3 accepted half a minute ago, on a board that has mined for
        // an hour: what it proves over 1, 5 and 15 minutes.
        int64_t clock = 0;
        d.setClock([&] { return clock * 1000000000; });
        d.noteWork(true);
        clock = 3570;
        d.noteAccepted(3 * 4295032833u);
        clock = 3600;
        std::string expected = workingDevice;
        for (const auto& change : c.changes) {
            const std::string from = change.substr(0, change.find('|'));
            const size_t at = expected.find(from);
            ASSERT_NE(at, std::string::npos) << c.name << ": " << from;
            expected.replace(at, from.size(), change.substr(change.find('|') + 1));
        }
        EXPECT_EQ(vtjs::stringify(deviceObject(d, c.allocated, c.pool)), expected) << c.name;
    }
}

// A share proves the hashes of its own algorithm and difficulty, whatever the board runs later: one
// keccak share of difficulty 128 stays 2^48 / 65535 hashes after the board went over to sha256.
TEST(Reports, ProvenRatesKeepEachSharesOwnHashes)
{
    FakeDevice d("VT01-0001", "1.2");
    d.algo = "keccak";
    int64_t clock = 0;
    d.setClock([&] { return clock * 1000000000; });
    d.noteWork(true);
    clock = 900;
    d.noteFound(shareHashes("keccak", 128));
    d.noteAccepted(shareHashes("keccak", 128));
    const auto proven = [&] {
        return vtjs::parse(vtjs::stringify(deviceObject(d, true, nullptr)))["proven_15m"];
    };
    EXPECT_NEAR(proven().asDouble(), 4772259, 1);
    const std::string keccak = proven().asString();
    d.algo = "sha256";
    EXPECT_EQ(proven().asString(), keccak);
}

// The proven rates are over the time the board held work: a board that mined from 0 to 240 s, was away
// until 600 s and mines again proves at 660 s what it mined at, one share every 10 s, in every window.
TEST(Reports, ProvenRatesLeaveABreakOut)
{
    FakeDevice d("VT01-0001", "1.2");
    int64_t clock = 0;
    d.setClock([&] { return clock * 1000000000; });
    const uint64_t share = shareHashes("sha256", 1);
    const auto mine = [&](int64_t from, int64_t to) {
        for (clock = from; clock <= to; ++clock) {
            d.noteWork(true);
            if (clock > from && (clock - from) % 10 == 0)
                d.noteAccepted(share);
        }
        clock = to;
    };
    mine(0, 240);
    d.noteWork(false);
    clock = 600;
    mine(600, 660);
    const vtjs::value device = vtjs::parse(vtjs::stringify(deviceObject(d, true, nullptr)));
    const double rate = double(share) / 10; // 429,503,283.3 H/s
    for (const char* window : {"proven_1m", "proven_5m", "proven_15m"})
        EXPECT_NEAR(device[window].asDouble(), rate, 0.1 * rate) << window;
    // The metrics' one reading of the clock gives what the separate reads give: 300 s mined, mining
    // since the return, the same 5-minute rate.
    const IDevice::ShareReading reading = d.shareReading();
    EXPECT_EQ(reading.minedMs, 300000u);
    EXPECT_EQ(reading.minedMs, d.minedMs());
    EXPECT_EQ(reading.miningSince, 600);
    EXPECT_EQ(reading.miningSince, d.miningSince());
    EXPECT_EQ(reading.stats.rate5, d.shareStats().rate5);
}

TEST(Reports, PoolObjectReadsTheConnection)
{
    CountingPool pool;
    pool.setProfitability(1.5);
    pool.setCoinDifficulty(123456.789);
    pool.setUser("wallet.rig");
    pool.setLastError("refused\x01\r\n\"x\"");
    const std::string json = vtjs::stringify(poolObject(pool, false));
    EXPECT_EQ(json,
              "{\"algo\":\"sha256\",\"address\":\"pool.example:3333\",\"lasterror\":"
              "\"refused\\u0001\\r\\n\\\"x\\\"\","
              "\"coin\":\"BTC\",\"alien\":false,\"type\":\"stratum\",\"status\":\"Disconnected\","
              "\"diff\":0.500000,\"profitability\":1.500000,\"coindiff\":123456.789000,\"online\":false,"
              "\"user\":\"wallet.rig\",\"accepted\":7,\"rejected\":2,\"reconnects\":3,\"dropped\":4,"
              "\"mining\":false,\"diff_exact\":0.5}");
    EXPECT_TRUE(vtjs::isValid(json));

    // "diff" keeps its six decimals; "diff_exact" every significant digit, and valid JSON for any value.
    const std::pair<double, const char*> difficulties[] = {{9.313e-06, "\"diff\":0.000009,"},
                                                           {9.313e-06, "\"diff_exact\":9.313e-06}"},
                                                           {1e300, "\"diff_exact\":1e+300}"},
                                                           {std::nan(""), "\"diff_exact\":0}"}};
    for (const auto& [difficulty, member] : difficulties) {
        pool.setDifficulty(difficulty);
        const std::string text = vtjs::stringify(poolObject(pool, true));
        EXPECT_NE(text.find(member), std::string::npos) << text;
        EXPECT_NE(text.find("\"mining\":true,"), std::string::npos) << text;
        EXPECT_TRUE(vtjs::isValid(text)) << text;
    }
}

TEST(Reports, HostAndStatsObjects)
{
    auto usage = SystemInfo::usage(); // fills the description texts
    SystemUsage u;
    u.vramUsed = 1;
    u.vramProcess = 2;
    u.ramUsed = 3000000000LL;
    u.ramProcess = 4;
    u.cpuAll = 12.5;
    u.cpuProcess = 0.1;
    const std::string host =
        "{\"cpu\":\"" + SystemInfo::cpuText() + "\",\"arch\":\"" + SystemInfo::architectureText() +
        "\",\"platform\":\"" + SystemInfo::osNameText() + " " + SystemInfo::kernelText() + " " +
        SystemInfo::architectureText() + "\",\"os\":\"" + vtjs::escape(SystemInfo::distributionText()) +
        "\",\"ram\":\"" + SystemInfo::ramTotalText() + "\",\"vram\":\"" + SystemInfo::vramTotalText() +
        "\",\"timestamp\":1700000000,\"vram_used\":1,\"vram_velt\":2,\"ram_used\":3000000000,"
        "\"ram_velt\":4,\"cpu_all\":12.500000,\"cpu_velt\":0.100000,\"sw\":\"1.0.3RC11\"}";
    EXPECT_EQ(vtjs::stringify(hostObject(u, "1.0.3RC11", 1700000000)), host);

    AppStatus status{"Ready", 90};
    EXPECT_EQ(
        vtjs::stringify(statsObject(status, 2, "RVN,ETC", u)),
        "{\"version\":\"Veltra CLI 1.0.3RC11\",\"status\":\"Ready\",\"miners\":2,\"uptime\":90,\"pid\":" +
            std::to_string(getpid()) +
            ",\"online\":false,\"cloud\":false,\"coins\":\"RVN,ETC\",\"accepted\":0,\"rejected\":0,\"ram\":4,"
            "\"cpu\":0.100000}");

    // The route and the command differ only in "sw" and the envelope.
    vtjs::value bare = vtjs::parse(APICommand::sysinfoReport());
    vtjs::value wrapped = vtjs::parse(APICommand::systemInfo());
    EXPECT_EQ(bare["sw"].asString(), "veltra-cli v1.0.3RC11");
    EXPECT_EQ(wrapped["response"][0]["sw"].asString(), "1.0.3RC11");
    EXPECT_EQ(bare.memberList().size(), 14u);
    EXPECT_EQ(wrapped["response"][0]["platform"].asString(), bare["platform"].asString());
}

TEST(Reports, CoinListAddsEachSymbolOnce)
{
    struct Case
    {
        const char* coins;
        const char* symbol;
        const char* after;
    } cases[] = {
        {"", "RVN", "RVN"},
        {"RVN", "RVN", "RVN"},
        {"RVN", "ETC", "RVN,ETC"},
        {"RVN,ETC", "ETC", "RVN,ETC"},
        // A symbol that is part of one already listed is a coin of its own, and the other way round.
        {"BTCZ", "BTC", "BTCZ,BTC"},
        {"ETCH", "ETC", "ETCH,ETC"},
        {"VRSC", "SC", "VRSC,SC"},
        {"RVN,BTC", "BTCZ", "RVN,BTC,BTCZ"},
        {"BTCZ,BTC", "BTC", "BTCZ,BTC"},
    };
    for (const auto& c : cases) {
        AString coins = c.coins;
        addCoinSymbol(coins, c.symbol);
        EXPECT_EQ(std::string(coins), c.after) << c.coins << " + " << c.symbol;
    }
}

TEST(Reports, ReportsRunFromSeveralThreadsAtOnce)
{
    std::vector<std::thread> threads;
    std::atomic<int> valid{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i)
                valid += vtjs::isValid(APICommand::stats()) && vtjs::isValid(APICommand::systemInfo());
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(valid, 80);
}

// The uptimes of "status", "/stats" and the cloud registration count on the monotonic clock from the
// start. A clock stepped back a day starts them over from the new time instead of showing -86311 (or
// "for -23:-58:-31" in the status line).
TEST(Reports, UptimesStartOverWhenTheClockStepsBack)
{
    std::atomic<int64_t> clock{1000000};
    App::setClock([&] { return clock.load(); });
    auto uptimes = [] {
        return std::vector<std::string>{
            vtjs::parse(APICommand::process("{\"cmd\":\"status\",\"params\":[]}"))["response"][0]["uptime"]
                .asString(),
            vtjs::parse(APICommand::stats())["uptime"].asString(),
            vtjs::parse(CloudManager::buildRegisterRequest())["params"]["uptime"].asString()};
    };
    const std::pair<int64_t, std::string> steps[] = {{5, "5"}, {-86400, "0"}, {7, "7"}};
    for (const auto& [step, uptime] : steps) {
        clock += step;
        EXPECT_EQ(uptimes(), std::vector<std::string>(3, uptime)) << "after a step of " << step << " s";
    }
    App::setClock(nullptr);
}

} // namespace
