// The pool manager against the maker-services double: connections from the list, profit switching,
// the cache copy, broken lists, timing, concurrency and shutdown. Pool connections are fakes that record
// what the manager asks of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "config/conf.h"
#include "config/maker.h"
#include "pools/stratum.h"
#include "pools/stratummanager.h"
#include "tests/config/conftestutil.h"
#include "tests/peers/makerservices.h"
#include "tests/pools/testpool.h"
#include "tests/support/proc.h"
#include "tests/support/scratchdir.h"
#include "utils/appstate.h"
#include "vlib/afile.h"
#include "vlib/web.h"

namespace {

using namespace std::chrono_literals;

// Returns once the test lets go of hold, 20 s at most: a pool's start or stop held up as a pool thread
// stuck in a connect holds up its start or the join of its thread.
void heldWhile(const std::atomic<bool>& hold)
{
    waitFor([&] { return !hold.load(); }, 20s);
}

// A connection that connects at its start, or stays connecting (connectsAtStart false); its start and its
// stop can be held up.
class FakePool : public IStratum
{
public:
    using IStratum::IStratum;
    void start() override
    {
        ++starts;
        inStart = true;
        heldWhile(stuckStart);
        running = true;
        connected = connectsAtStart.load();
    }
    void stop() override
    {
        ++stops;
        inStop = true;
        heldWhile(stuck);
        running = false;
        connected = false;
    }
    void requestDisconnect() override {}
    void keepAlive() override { ++pings; }
    bool hasValidJob() const override { return connected && validJob; }
    bool isConnected() const override { return connected; }
    bool isStarted() const override { return running; }
    void submit(DeviceJob*) override {}

    std::atomic<bool> connectsAtStart{true};
    std::atomic<bool> stuck{false};
    std::atomic<bool> inStop{false};
    std::atomic<bool> stuckStart{false};
    std::atomic<bool> inStart{false};
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> validJob{false};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> pings{0};
};

std::string pool(const std::string& algo, const std::string& symbol, double profit,
                 const std::string& status = "online", int port = 3333)
{
    return "{\"algo\":\"" + algo + "\",\"name\":\"" + symbol + " pool\",\"symbol\":\"" + symbol +
           "\",\"host\":\"" + symbol + ".pool.example\",\"port\":" + std::to_string(port) +
           ",\"profitability_unit\":\"G\",\"profitability\":" + std::to_string(profit) + ",\"status\":\"" +
           status + "\",\"diff\":1000}";
}

std::string poolList(const std::vector<std::string>& pools)
{
    std::string text = "{\"stratums\":[";
    for (size_t i = 0; i < pools.size(); ++i)
        text += (i ? "," : "") + pools[i];
    return text + "]}";
}

// A pool list of count coins nobody listed before: symbols N<first> to N<first + count - 1>.
std::string newCoins(int first, int count, const std::string& algo = "sha256")
{
    std::vector<std::string> pools;
    for (int i = first; i < first + count; ++i)
        pools.push_back(pool(algo, "N" + std::to_string(i), 1.0 + i % 7));
    return poolList(pools);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class PoolManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_GT(services.port(), 0);
        configure("{\"user\":\"miner@example.org\"}");
        Conf* conf = Conf::instance();
        conf->alienEnable = false;
        conf->alienAlgo = conf->alienPool = conf->alienUser = "";
        images = {"sha256", "keccak"};
        manager = std::make_unique<PoolManager>(PoolManagerDeps{
            .makeConnection = [this](const AString& algo, const AString& symbol, const AString& host,
                                     int32_t port, bool alien) -> PoolManager::Pool {
                auto made = std::make_shared<FakePool>(algo, symbol, host, port, alien);
                made->connectsAtStart = !stayConnecting;
                std::lock_guard lock(madeMutex);
                made->stuckStart = slowStarts.count(symbol) > 0;
                made_.push_back(made);
                return made;
            },
            .hasImageFor =
                [this](const AString& algo) {
                    std::lock_guard lock(madeMutex);
                    return images.count(algo) > 0;
                },
            .fetchList =
                [this](const web::Stop& stop) {
                    ++fetches;
                    return fetchHook ? fetchHook(stop) : fetchPoolList(services.url("pool/v2"), stop);
                },
            .now = [this] { return clock.load(); },
            .inUse =
                [this](const IStratum& p) {
                    std::lock_guard lock(madeMutex);
                    return working.count(p.symbol()) > 0;
                },
            .cachePath = cachePath(),
            .readCopy = {},
            .writeCopy = {},
            .removeCopy = {},
        });
    }
    void TearDown() override { manager.reset(); }

    void configure(const std::string& json)
    {
        std::ofstream(scratch.path("veltra.conf"), std::ios::trunc) << json;
        ASSERT_TRUE(Conf::instance()->load(scratch.path("veltra.conf")));
    }
    std::string cachePath() const { return scratch.path("stratum.cache"); }
    // Deps of a manager of its own: plain fake pools, an image for every algorithm, the services' list,
    // second 5000, its cache file named cacheName.
    PoolManagerDeps plainDeps(const std::string& cacheName)
    {
        return PoolManagerDeps{
            .makeConnection = [](const AString& algo, const AString& symbol, const AString& host,
                                 int32_t port, bool alien) -> PoolManager::Pool {
                return std::make_shared<FakePool>(algo, symbol, host, port, alien);
            },
            .hasImageFor = [](const AString&) { return true; },
            .fetchList =
                [this](const web::Stop& stop) { return fetchPoolList(services.url("pool/v2"), stop); },
            .now = [] { return int64_t(5000); },
            .inUse = {},
            .cachePath = scratch.path(cacheName),
            .readCopy = {},
            .writeCopy = {},
            .removeCopy = {},
        };
    }
    std::shared_ptr<FakePool> fake(const std::string& symbol) const
    {
        for (const PoolManager::Pool& p : manager->connections())
            if (p->symbol() == symbol)
                return std::static_pointer_cast<FakePool>(p);
        return nullptr;
    }
    std::set<AString> connected() const
    {
        std::set<AString> symbols;
        for (const PoolManager::Pool& p : manager->connections())
            if (p->isConnected())
                symbols.insert(p->symbol());
        return symbols;
    }
    void setImages(std::set<AString> algos)
    {
        std::lock_guard lock(madeMutex);
        images = std::move(algos);
    }

    ScratchDir scratch;
    MakerServices services;
    std::mutex madeMutex;
    std::vector<std::shared_ptr<FakePool>> made_;
    std::set<AString> images;
    std::set<AString> working;               // symbols of pools boards work for
    std::set<AString> slowStarts;            // symbols of pools whose start is held until released
    std::atomic<bool> stayConnecting{false}; // pools made from now on stay connecting after their start
    std::atomic<int> fetches{0};
    std::atomic<int64_t> clock{1'000'000};
    // The pool-list fetch instead of the maker-services double's; set before the manager's thread starts.
    std::function<AString(const web::Stop&)> fetchHook;
    std::unique_ptr<PoolManager> manager;
};

TEST_F(PoolManagerTest, ConnectsOnlyAdmittedPoolsWithAnImageAndWritesTheCopy)
{
    ASSERT_TRUE(services.serve(
        "pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 3.0),
                             pool("blake2s", "NOIMG", 9.0), pool("sha256", "OFF", 1.0, "maint")})));
    LogCapture log;
    EXPECT_FALSE(manager->refresh(false));
    EXPECT_EQ(connected(), (std::set<AString>{"BTC", "MAX"}));
    EXPECT_EQ(fake("NOIMG")->status(), "No Firmware found for blake2s");
    EXPECT_EQ(fake("OFF")->status(), "Pool is under maintenance");
    EXPECT_EQ(fake("OFF")->starts, 0);
    EXPECT_EQ(fake("BTC")->user(), "miner@example.org");
    EXPECT_DOUBLE_EQ(fake("MAX")->profitability(), 3.0);
    // NOIMG is the most profitable but has no image: MAX is chosen.
    ASSERT_EQ(manager->currentPool(), fake("MAX"));
    EXPECT_TRUE(manager->isSwitched());
    EXPECT_NE(log.text().find("Profit: Most Profitable coin at the moment: [MAX](keccak): 3.00000"),
              std::string::npos);
    EXPECT_NE(log.text().find("[Profit] Switching miners to [MAX](keccak)"), std::string::npos);

    // The copy holds the connected pools only, in record order, byte for byte.
    ASSERT_TRUE(manager->saveCache());
    EXPECT_EQ(readFile(cachePath()),
              "{\"version\":\"2\",\"stratums\":["
              "{\"status\":\"online\",\"algo\":\"sha256\",\"name\":\"BTC pool\",\"symbol\":\"BTC\","
              "\"host\":\"BTC.pool.example\",\"port\":\"3333\",\"order\":\"1\",\"diff\":\"0.000000\","
              "\"profitability\":\"2.000000\",\"profitability_unit\":\"G\"},"
              "{\"status\":\"online\",\"algo\":\"keccak\",\"name\":\"MAX pool\",\"symbol\":\"MAX\","
              "\"host\":\"MAX.pool.example\",\"port\":\"3333\",\"order\":\"1\",\"diff\":\"0.000000\","
              "\"profitability\":\"3.000000\",\"profitability_unit\":\"G\"}]}");

    // A newly verified image starts its pool, and the next refresh switches to it.
    setImages({"sha256", "keccak", "blake2s"});
    manager->onFirmwareChanged();
    EXPECT_TRUE(fake("NOIMG")->isConnected());
    manager->clearSwitched(false);
    LogCapture again;
    manager->refresh(false);
    EXPECT_EQ(manager->currentPool(), fake("NOIMG"));
    EXPECT_TRUE(manager->isSwitched());
    EXPECT_NE(again.text().find("[Profit] Switching miners to [NOIMG](blake2s)"), std::string::npos);
    // The image vanishes again: its pool stops at the next pass.
    setImages({"sha256", "keccak"});
    manager->onFirmwareChanged();
    EXPECT_FALSE(fake("NOIMG")->isConnected());
}

TEST_F(PoolManagerTest, RankingChangesSwitchAndAnEmptyChoiceSwitchesToNone)
{
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 1.0)})));
    manager->refresh(false);
    EXPECT_EQ(manager->currentPool(), fake("BTC"));
    manager->clearSwitched(false);

    // Same ranking: no switch.
    manager->refresh(false);
    EXPECT_FALSE(manager->isSwitched());

    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 5.0)})));
    manager->refresh(false);
    EXPECT_EQ(manager->currentPool(), fake("MAX"));
    EXPECT_TRUE(manager->isSwitched());
    EXPECT_DOUBLE_EQ(fake("MAX")->coinDifficulty(), 1000);

    // No image left: nothing qualifies, the manager switches to none.
    manager->clearSwitched(false);
    setImages({});
    LogCapture log;
    manager->refresh(false);
    EXPECT_EQ(manager->currentPool(), nullptr);
    EXPECT_EQ(manager->bestPool(), nullptr);
    EXPECT_TRUE(manager->isSwitched());
    EXPECT_EQ(log.text().find("Switching miners to"), std::string::npos);
}

TEST_F(PoolManagerTest, CoinFilterAndAlienPool)
{
    struct Case
    {
        const char* filter;
        std::set<AString> started;
        const char* best;
        const char* fallback; // once every started pool has work
    } cases[] = {
        {"*", {"BTC", "MAX", "DGB", "alien"}, "alien", "alien"},
        {"BTC MAX", {"BTC", "MAX", "alien"}, "alien", "alien"},
        {"btc dgb", {"BTC", "DGB", "alien"}, "alien", "alien"},
        {"BTC !BTC MAX", {"MAX", "alien"}, "alien", "alien"},
        {"!BTC", {"MAX", "DGB", "alien"}, "alien", "alien"},
        {"* !alien", {"BTC", "MAX", "DGB", "alien"}, "DGB", "DGB"},
        {"MAX !ALIEN", {"MAX", "alien"}, "MAX", "MAX"},
    };
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 3.0),
                                                    pool("sha256", "DGB", 4.0)})));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        std::filesystem::remove(scratch.path("filter.cache"));
        configure(std::string("{\"user\":\"miner@example.org\",\"coin_filter\":\"") + c.filter + "\"}");
        Conf* conf = Conf::instance();
        conf->alienEnable = true;
        conf->alienAlgo = "sha256";
        conf->alienPool = "own.pool.example:3333";
        conf->alienUser = "me";
        auto fresh = std::make_unique<PoolManager>(plainDeps("filter.cache"));
        fresh->begin(5000); // the alien pool first, then the (missing) copy, so the list is fetched
        std::set<AString> started;
        for (const auto& p : fresh->connections())
            if (p->isConnected())
                started.insert(p->symbol());
        EXPECT_EQ(started, c.started);
        ASSERT_TRUE(fresh->currentPool());
        EXPECT_EQ(fresh->currentPool()->symbol(), c.best);
        for (const auto& p : fresh->connections())
            std::static_pointer_cast<FakePool>(p)->validJob = true;
        ASSERT_TRUE(fresh->fallbackPool());
        EXPECT_EQ(fresh->fallbackPool()->symbol(), c.fallback)
            << "boards are lent only where the filter lets them";
        PoolManager::Pool alien = fresh->find("sha256", "alien");
        ASSERT_TRUE(alien);
        EXPECT_TRUE(alien->isAlien());
        EXPECT_EQ(alien->user(), "me");
        EXPECT_DOUBLE_EQ(alien->profitability(), 10000.0);
        fresh->shutdown();
    }
    Conf::instance()->alienEnable = false;
}

// An alien pool enabled without its pool, user or algorithm is said once, at the first start: not again
// at a thread's new start, a pass, a refresh or a reload.
TEST_F(PoolManagerTest, IncompleteAlienPoolIsWarnedAboutOnce)
{
    const std::string warning =
        "Alien pool is enabled but misconfigured. Reverting back to default mining method";
    struct Case
    {
        const char* lacking;
        bool enable;
        const char* algo;
        const char* host;
        const char* user;
        int warnings;
    } cases[] = {
        {"pool", true, "sha256", "", "me", 1},
        {"user", true, "sha256", "own.pool.example:3333", "", 1},
        {"algorithm", true, "", "own.pool.example:3333", "me", 1},
        {"all but the switch", true, "", "", "", 1},
        {"nothing", true, "sha256", "own.pool.example:3333", "me", 0},
        {"the switch alone", false, "", "", "", 0},
    };
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0)})));
    Conf* conf = Conf::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lacking);
        conf->alienEnable = c.enable;
        conf->alienAlgo = c.algo;
        conf->alienPool = c.host;
        conf->alienUser = c.user;
        PoolManager fresh(plainDeps("alien.cache"));
        LogCapture log;
        fresh.begin(5000);
        fresh.begin(5000); // as a thread started anew does
        fresh.tick(5010);
        fresh.refresh(false);
        fresh.onConfigChanged();
        int warnings = 0;
        for (const std::string& line : log.texts())
            warnings += line.find(warning) != std::string::npos;
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(fresh.find("sha256", "alien") != nullptr, c.enable && c.warnings == 0);
        EXPECT_TRUE(fresh.find("sha256", "BTC")) << "the pool list is mined all the same";
        fresh.shutdown();
    }
    conf->alienEnable = false;
    conf->alienAlgo = conf->alienPool = conf->alienUser = "";
}

TEST_F(PoolManagerTest, OfflineRecordsDisablingAndMissingUser)
{
    ASSERT_TRUE(services.serve(
        "pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "OFF", 3.0, "offline")})));
    manager->refresh(false);
    ASSERT_TRUE(fake("OFF"));
    EXPECT_FALSE(fake("OFF")->isConnected());

    // An offline record's pool is not started by the user's enable either.
    EXPECT_TRUE(manager->setEnabled("OFF", true));
    EXPECT_FALSE(fake("OFF")->isConnected());
    EXPECT_EQ(fake("OFF")->starts, 0);
    EXPECT_EQ(fake("OFF")->status(), "Pool is under maintenance");

    // Disabled by the user: stopped, and later passes leave it alone; enabling starts it again.
    EXPECT_TRUE(manager->setEnabled("BTC", false));
    EXPECT_FALSE(fake("BTC")->isConnected());
    EXPECT_EQ(fake("BTC")->status(), "Disabled by user");
    manager->applyConfig();
    EXPECT_FALSE(fake("BTC")->isConnected());
    EXPECT_TRUE(manager->setEnabled("BTC", true));
    EXPECT_TRUE(fake("BTC")->isConnected());
    EXPECT_FALSE(manager->setEnabled("NONE", true));

    // A pool whose symbol leaves the filter is stopped, though the user enabled it above.
    configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"OFF\"}");
    manager->onConfigChanged();
    EXPECT_FALSE(fake("BTC")->isConnected());

    // A changed user reaches the connected pool (which reconnects with it).
    configure("{\"user\":\"other@example.org\",\"wallets\":[{\"OFF\":\"off-wallet\"}]}");
    manager->onConfigChanged();
    EXPECT_TRUE(fake("BTC")->isConnected());
    EXPECT_EQ(fake("OFF")->user(), "off-wallet");
    EXPECT_EQ(fake("BTC")->user(), "other@example.org");
}

// The user's "disable pool COIN" reaches every pool of the coin, whatever its algorithm, and holds for
// the pools of the coin that later lists bring after one left them out.
TEST_F(PoolManagerTest, TheUsersChoiceCoversEveryPoolOfTheCoinAcrossLists)
{
    const std::string all = poolList({pool("sha256", "BTC", 2.0), pool("sha256", "DGB", 1.0),
                                      pool("keccak", "DGB", 1.5), pool("keccak", "MAX", 3.0)});
    ASSERT_TRUE(services.serve("pool/v2", all));
    manager->refresh(false);
    auto states = [this] {
        std::vector<std::string> seen;
        for (const auto& p : manager->connections())
            seen.push_back(p->symbol() + "(" + p->algorithm() +
                           "):" + (p->isDisabled() ? "disabled" : "enabled") +
                           (p->isConnected() ? ",connected" : ""));
        return seen;
    };
    const std::vector<std::string> running = {
        "BTC(sha256):enabled,connected", "DGB(sha256):enabled,connected", "DGB(keccak):enabled,connected",
        "MAX(keccak):enabled,connected"};
    ASSERT_EQ(states(), running);

    // A coin under two algorithms: both its pools go, and a pass leaves them alone.
    EXPECT_TRUE(manager->setEnabled("DGB", false));
    manager->refresh(false);
    EXPECT_EQ(states(), (std::vector<std::string>{"BTC(sha256):enabled,connected", "DGB(sha256):disabled",
                                                  "DGB(keccak):disabled", "MAX(keccak):enabled,connected"}));
    EXPECT_EQ(manager->find("keccak", "DGB")->status(), "Disabled by user");

    // A list that leaves the coin out drops its idle pools; the next list that names it brings them back
    // disabled, never started.
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 3.0)})));
    manager->refresh(false);
    EXPECT_FALSE(manager->find("keccak", "DGB"));
    ASSERT_TRUE(services.serve("pool/v2", all));
    manager->refresh(false);
    EXPECT_EQ(states(),
              (std::vector<std::string>{"BTC(sha256):enabled,connected", "MAX(keccak):enabled,connected",
                                        "DGB(sha256):disabled", "DGB(keccak):disabled"}));
    for (const char* algo : {"sha256", "keccak"}) {
        auto dgb = std::static_pointer_cast<FakePool>(manager->find(algo, "DGB"));
        EXPECT_EQ(dgb->starts, 0) << algo;
        EXPECT_EQ(dgb->status(), "Disabled by user") << algo;
    }

    // Enabled again, every pool of the coin runs.
    EXPECT_TRUE(manager->setEnabled("DGB", true));
    EXPECT_TRUE(manager->find("sha256", "DGB")->isConnected());
    EXPECT_TRUE(manager->find("keccak", "DGB")->isConnected());
    EXPECT_FALSE(manager->setEnabled("NONE", false));
}

// The user's "enable pool COIN" lifts the user's disable, nothing more: which of the coin's pools run is
// what any pass decides, then and at every later pass.
TEST_F(PoolManagerTest, EnablingACoinRunsOnlyThePoolsAPassWouldRun)
{
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("sha256", "DGB", 1.0),
                                                    pool("blake2s", "DGB", 1.5)})));
    manager->refresh(false);
    auto dgb = std::static_pointer_cast<FakePool>(manager->find("sha256", "DGB"));
    auto noImage = std::static_pointer_cast<FakePool>(manager->find("blake2s", "DGB"));
    ASSERT_TRUE(dgb && noImage);
    auto cycle = [&] {
        EXPECT_TRUE(manager->setEnabled("DGB", false));
        EXPECT_TRUE(manager->setEnabled("DGB", true));
        manager->applyConfig();
    };

    // An algorithm without an image: its pool is not started, by the enable or a pass after it.
    cycle();
    EXPECT_TRUE(dgb->isStarted());
    EXPECT_EQ(noImage->starts, 0);
    EXPECT_FALSE(noImage->isStarted());
    EXPECT_EQ(noImage->status(), "No Firmware found for blake2s");

    // A filter that leaves the coin out stops the pool the user enabled, and an enable starts none.
    configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"BTC\"}");
    manager->onConfigChanged();
    EXPECT_FALSE(dgb->isStarted());
    const int dgbStarts = dgb->starts;
    cycle();
    EXPECT_EQ(dgb->starts, dgbStarts);
    EXPECT_FALSE(dgb->isStarted());
    EXPECT_EQ(dgb->status(), "Disabled by config");
    EXPECT_EQ(noImage->starts, 0);

    // What the filter and the images allow runs, and stops when they no longer do.
    configure("{\"user\":\"miner@example.org\"}");
    setImages({"sha256", "keccak", "blake2s"});
    manager->onConfigChanged();
    EXPECT_TRUE(dgb->isStarted());
    EXPECT_TRUE(noImage->isStarted());
    setImages({"sha256", "keccak"});
    manager->onFirmwareChanged();
    EXPECT_FALSE(noImage->isStarted());
    EXPECT_TRUE(dgb->isStarted());
}

// A pool kept because it was current (or boards worked for it) when a list left it out ranks below every
// listed pool: the next refresh switches away from it, and once idle it goes.
TEST_F(PoolManagerTest, APoolNoListNamesGivesWayToAListedOne)
{
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 5.0), pool("keccak", "MAX", 1.0)})));
    manager->refresh(false);
    ASSERT_EQ(manager->currentPool(), fake("BTC"));
    auto btc = fake("BTC");
    {
        std::lock_guard lock(madeMutex);
        working = {"BTC"};
    }
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("keccak", "MAX", 2.0)})));
    for (int list = 1; list <= 5; ++list) {
        SCOPED_TRACE(list);
        LogCapture log;
        manager->refresh(false);
        ASSERT_TRUE(manager->currentPool());
        EXPECT_EQ(manager->currentPool()->symbol(), "MAX");
        EXPECT_NE(log.text().find("Profit: Most Profitable coin at the moment: [MAX](keccak): 2.00000"),
                  std::string::npos);
        EXPECT_EQ(fake("BTC"), btc) << "boards still work for it";
        EXPECT_EQ(manager->sortedPools().back(), btc);
    }
    // Named again, it ranks with its new figure.
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 3.0), pool("keccak", "MAX", 2.0)})));
    manager->refresh(false);
    EXPECT_EQ(manager->currentPool(), btc);
    // Left out again while current, it gives way; once no board works for it, the next list drops it.
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("keccak", "MAX", 2.0)})));
    manager->refresh(false);
    EXPECT_EQ(manager->currentPool(), fake("MAX"));
    {
        std::lock_guard lock(madeMutex);
        working.clear();
    }
    manager->refresh(false);
    EXPECT_FALSE(fake("BTC"));
    EXPECT_FALSE(btc->isStarted());
}

TEST_F(PoolManagerTest, APoolStillConnectingIsStoppedByTheFilterAndNeverStartedTwice)
{
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 3.0)})));
    stayConnecting = true;
    manager->refresh(false);
    auto btc = fake("BTC");
    ASSERT_TRUE(btc);
    EXPECT_TRUE(btc->isStarted());
    EXPECT_FALSE(btc->isConnected());
    manager->applyConfig();
    EXPECT_EQ(btc->starts, 1) << "a pool still connecting is not started again";

    configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"MAX\"}");
    manager->onConfigChanged();
    EXPECT_EQ(btc->stops, 1) << "left out by the filter while connecting, it must not go on to connect";
    EXPECT_FALSE(btc->isStarted());
    manager->applyConfig();
    EXPECT_EQ(btc->status(), "Disabled by config");
    EXPECT_EQ(btc->starts, 1);
}

TEST_F(PoolManagerTest, AReloadNeverWaitsOnAPoolStuckInItsStop)
{
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 3.0)})));
    manager->start();
    ASSERT_TRUE(waitFor([this] { return connected().size() == 2; }));
    auto btc = fake("BTC");
    btc->stuck = true; // a stop waits as for a pool thread inside its connect
    configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"MAX\"}");
    std::atomic<int> applied{0};
    std::thread reload([&] {
        manager->onConfigChanged();
        ++applied;
    });
    EXPECT_TRUE(waitFor([&] { return applied == 1; }, 10s)) << "the reload waited on the pool's stop";
    EXPECT_TRUE(waitFor([&] { return btc->inStop.load(); })) << "the manager's thread makes the stop";
    std::thread again([&] {
        manager->applyConfig();
        ++applied;
    });
    EXPECT_TRUE(waitFor([&] { return applied == 2; }, 10s))
        << "a second pass waited on the first pass's stop";
    EXPECT_NE(manager->bestPool(), nullptr);
    btc->stuck = false;
    reload.join();
    again.join();
    EXPECT_TRUE(waitFor([&] { return !btc->isConnected(); }));
}

TEST_F(PoolManagerTest, StoppingAPoolThatBoardsWorkForSwitchesAtOnce)
{
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 3.0),
                                                    pool("sha256", "DGB", 1.0)})));
    manager->refresh(false);
    ASSERT_EQ(manager->currentPool(), fake("MAX"));
    manager->clearSwitched(false);
    configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"BTC MAX\"}");
    manager->onConfigChanged();
    EXPECT_FALSE(fake("DGB")->isConnected());
    EXPECT_FALSE(manager->isSwitched()) << "no board worked for the stopped pool";
    {
        std::lock_guard lock(madeMutex);
        working = {"BTC"}; // boards lent to it while the best pool has no work
    }
    configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"MAX\"}");
    manager->onConfigChanged();
    EXPECT_FALSE(fake("BTC")->isConnected());
    EXPECT_TRUE(manager->isSwitched()) << "its boards would wait for the next refresh";
    manager->clearSwitched(false);
    configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"BTC\"}");
    manager->onConfigChanged();
    EXPECT_TRUE(manager->isSwitched()) << "the current pool was stopped";
}

TEST_F(PoolManagerTest, ListsOfThousandsOfNewCoinsLeaveBoundedRecordsConnectionsAndDescriptors)
{
    // Real connections, no image for their algorithm: made, never started.
    PoolManager real(PoolManagerDeps{
        .makeConnection = [](const AString& algo, const AString& symbol, const AString& host, int32_t port,
                             bool alien) -> PoolManager::Pool {
            return std::make_shared<Stratum>(algo, symbol, host, port, alien);
        },
        .hasImageFor = [](const AString&) { return false; },
        .fetchList = [this](const web::Stop& stop) { return fetchPoolList(services.url("pool/v2"), stop); },
        .now = [this] { return clock.load(); },
        .inUse = {},
        .cachePath = scratch.path("coins.cache"),
        .readCopy = {},
        .writeCopy = {},
        .removeCopy = {},
    });
    const int descriptors = openDescriptors();
    for (int list = 0; list < 3; ++list) {
        ASSERT_TRUE(services.serve("pool/v2", newCoins(list * 2000, 2000)));
        real.refresh(false);
    }
    EXPECT_EQ(real.records().size(), PoolManager::maxListEntries);
    EXPECT_EQ(real.connections().size(), PoolManager::maxListEntries);
    EXPECT_EQ(real.records().front().symbol, "N4000") << "only the newest list's coins are kept";
    EXPECT_LE(openDescriptors() - descriptors, 8) << "a connection that never started holds no descriptor";
    EXPECT_EQ(threadsNamed("stratum"), 0);
    real.shutdown();

    // A coin boards work for stays when the next lists leave it out; one list of 10,000 online coins
    // with an image starts no more connections than one list may bring.
    ASSERT_TRUE(services.serve("pool/v2", newCoins(0, 3)));
    manager->refresh(false);
    {
        std::lock_guard lock(madeMutex);
        working = {"N1"};
    }
    ASSERT_TRUE(services.serve("pool/v2", newCoins(10, 10000)));
    manager->refresh(false);
    EXPECT_TRUE(fake("N1")) << "boards work for it";
    EXPECT_FALSE(fake("N0"));
    EXPECT_TRUE(fake("N2")) << "the current pool until the next choice";
    int started = 0;
    for (const auto& p : manager->connections())
        started += std::static_pointer_cast<FakePool>(p)->starts;
    EXPECT_LE(started, int(PoolManager::maxListEntries) + 2);
    EXPECT_LE(manager->records().size(), PoolManager::maxListEntries + 2);
}

TEST_F(PoolManagerTest, BrokenListsKeepTheLastGoodOne)
{
    const std::string good = poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 1.0)});
    ASSERT_TRUE(services.serve("pool/v2", good));
    manager->refresh(false);
    ASSERT_TRUE(manager->saveCache());
    const std::string copy = readFile(cachePath());
    const auto records = manager->records();
    ASSERT_EQ(records.size(), 2u);

    struct Case
    {
        const char* fault;
        const char* extra;
    } cases[] = {{"invalid", ""},
                 {"500", ""},
                 {"empty", ""},
                 {"huge", "\"size\":16000000"},
                 {"slow", "\"seconds\":0.3"},
                 {"none", "\"body\":\"{}\""},
                 {"none", "\"body\":\"{\\\"stratums\\\":{}}\""},
                 {"none", "\"body\":\"{\\\"stratums\\\":[]}\""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " " + c.extra);
        ASSERT_TRUE(services.fault("pool/v2", c.fault, c.extra));
        manager->refresh(false);
        EXPECT_EQ(manager->records(), records);
        EXPECT_EQ(manager->currentPool(), fake("BTC"));
        EXPECT_EQ(connected(), (std::set<AString>{"BTC", "MAX"}));
        EXPECT_EQ(readFile(cachePath()), copy);
    }
    // Nothing is connected: no copy is written at all rather than an empty one.
    for (const auto& p : manager->connections())
        std::static_pointer_cast<FakePool>(p)->connected = false;
    EXPECT_FALSE(manager->saveCache());
    EXPECT_EQ(readFile(cachePath()), copy);
}

TEST_F(PoolManagerTest, CopyIsReadAtStartAndADamagedOneIsReplaced)
{
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0)})));
    // A good copy: the pools come from it and the endpoint is not asked.
    std::ofstream(cachePath()) << poolList({pool("keccak", "MAX", 1.0)});
    manager->begin(clock);
    EXPECT_EQ(fetches, 0);
    EXPECT_EQ(connected(), (std::set<AString>{"MAX"}));
    manager.reset();

    // A damaged copy: deleted with a warning, the endpoint asked at once, and after the fetch the
    // connected pools are written back. The clock is one of a host that has just booted.
    std::ofstream(cachePath(), std::ios::trunc) << "{ not json";
    fetches = 0;
    clock = 30;
    SetUp();
    LogCapture log;
    manager->begin(clock);
    EXPECT_EQ(fetches, 1);
    EXPECT_NE(log.text().find("damaged"), std::string::npos);
    EXPECT_FALSE(AFile::exists(cachePath())); // nothing was connected when the fetch came in
    EXPECT_EQ(connected(), (std::set<AString>{"BTC"}));
    // The next fetch writes the copy; the one after within 900 s does not rewrite it.
    clock += 200;
    manager->refresh(false);
    EXPECT_NE(readFile(cachePath()).find("\"symbol\":\"BTC\""), std::string::npos);
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 1.0)})));
    clock += 100;
    manager->refresh(false);
    EXPECT_EQ(readFile(cachePath()).find("MAX"), std::string::npos);
    clock += 901;
    manager->refresh(false);
    EXPECT_NE(readFile(cachePath()).find("\"symbol\":\"MAX\""), std::string::npos);
    // No temporary file is left beside it.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(scratch.dir()))
        ++files;
    EXPECT_EQ(files, 2); // veltra.conf and stratum.cache
}

TEST_F(PoolManagerTest, RefreshAndPingTiming)
{
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0)})));
    const int64_t t0 = clock;
    manager->begin(t0);
    EXPECT_EQ(fetches, 1); // no copy yet
    manager->tick(t0 + 9);
    EXPECT_EQ(fetches, 1);
    {
        LogCapture log;
        manager->tick(t0 + 10); // about ten seconds after start
        EXPECT_EQ(fetches, 2);
        EXPECT_EQ(log.text().find("donation address"), std::string::npos);
    }
    EXPECT_EQ(fake("BTC")->pings, 0);
    manager->tick(t0 + 59);
    EXPECT_EQ(fake("BTC")->pings, 0);
    manager->tick(t0 + 60); // the next refresh is at least 90 s after the last one
    EXPECT_EQ(fake("BTC")->pings, 1);
    // The following refreshes come 90 to 300 s apart.
    int64_t last = t0 + 10;
    for (int refreshes = 0; refreshes < 4; ++refreshes) {
        int before = fetches;
        int64_t t = last + 89;
        manager->tick(t);
        EXPECT_EQ(fetches, before);
        while (fetches == before && t < last + 301)
            manager->tick(++t);
        EXPECT_EQ(fetches, before + 1);
        EXPECT_GE(t - last, 90);
        EXPECT_LE(t - last, 300);
        last = t;
    }
    EXPECT_GE(fake("BTC")->pings, 4);
    // Mining for the maker: each refresh says so.
    configure(std::string("{\"user\":\"") + donationUser + "\"}");
    LogCapture log;
    manager->tick(last + 301);
    EXPECT_NE(
        log.text().find("*** NOTE *** you're running your miner at our donation address. Please enter your "
                        "username in veltra.conf to receive mined coins"),
        std::string::npos);
}

// The manager's clock stepped back a day: the pings, the refreshes and the copy's rewrites start over from
// the new time instead of stopping until the clock has caught up. Stepped forward, they come at once.
TEST_F(PoolManagerTest, TimersStartOverWhenTheClockStepsBack)
{
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0)})));
    const int64_t t0 = clock;
    manager->begin(t0); // the first fetch; the copy is written
    manager->tick(t0 + 10); // the first refresh
    manager->tick(t0 + 60); // the first ping
    ASSERT_EQ(fetches, 2);
    ASSERT_EQ(fake("BTC")->pings, 1);
    ASSERT_EQ(readFile(cachePath()).find("MAX"), std::string::npos);
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 1.0)})));

    const int64_t back = t0 + 90 - 86400;
    std::vector<int64_t> pings, refreshes;
    int64_t rewritten = 0;
    const auto btcPings = [&] {
        const std::shared_ptr<FakePool> btc = fake("BTC");
        return btc ? btc->pings.load() : -1;
    };
    for (int64_t t = back; t <= back + 1800; ++t) {
        const int pinged = btcPings(), fetched = fetches;
        clock = t; // the clock the copy's rewrite reads
        manager->tick(t);
        if (btcPings() != pinged)
            pings.push_back(t - back);
        if (fetches != fetched)
            refreshes.push_back(t - back);
        if (!rewritten && readFile(cachePath()).find("MAX") != std::string::npos)
            rewritten = t - back;
    }
    EXPECT_EQ(pings.size(), 30u);
    EXPECT_GE(refreshes.size(), 6u);
    ASSERT_FALSE(pings.empty() || refreshes.empty());
    EXPECT_EQ(pings.front(), 60);
    EXPECT_GE(refreshes.front(), 90);
    EXPECT_LE(refreshes.front(), 300);
    // The first refresh after the step starts the copy's 900 s over; a later one writes it.
    EXPECT_GT(rewritten, refreshes.front() + 900);

    // Forward 56 years: a ping and a refresh at the next pass.
    const int64_t forward = back + 1800 + int64_t(56) * 365 * 86400;
    const int pinged = fake("BTC")->pings, fetched = fetches;
    clock = forward;
    manager->tick(forward);
    EXPECT_EQ(fake("BTC")->pings, pinged + 1);
    EXPECT_EQ(fetches, fetched + 1);
}

TEST_F(PoolManagerTest, NoListAndNoPools)
{
    ASSERT_TRUE(services.fault("pool/v2", "500"));
    LogCapture log;
    manager->begin(clock);
    EXPECT_TRUE(manager->connections().empty());
    EXPECT_EQ(manager->currentPool(), nullptr);
    EXPECT_FALSE(manager->isSwitched());
    EXPECT_NE(
        log.text().find("Profit: no active pools available. Waiting for pools to calculate profitability"),
        std::string::npos);
    EXPECT_FALSE(AFile::exists(cachePath()));
}

TEST_F(PoolManagerTest, ConcurrentPassesMakeOneConnectionPerPool)
{
    std::vector<std::string> pools;
    for (int i = 0; i < 40; ++i)
        pools.push_back(pool(i % 2 ? "sha256" : "keccak", "C" + std::to_string(i), i));
    ASSERT_TRUE(manager->updatePool(poolList(pools)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 20; ++i)
                t == 0   ? manager->applyConfig()
                : t == 1 ? manager->onConfigChanged()
                         : manager->onFirmwareChanged();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(manager->connections().size(), 40u);
    EXPECT_EQ(made_.size(), 40u);
}

TEST_F(PoolManagerTest, TiesAndFallback)
{
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "AAA", 2.0), pool("keccak", "BBB", 2.0),
                                            pool("sha256", "CCC", 2.0), pool("keccak", "LOW", 1.0)})));
    manager->refresh(false);
    for (int i = 0; i < 20; ++i) {
        auto sorted = manager->sortedPools();
        ASSERT_EQ(sorted.size(), 4u);
        EXPECT_EQ(sorted[0]->symbol(), "AAA");
        EXPECT_EQ(sorted[1]->symbol(), "BBB");
        EXPECT_EQ(sorted[2]->symbol(), "CCC");
        EXPECT_EQ(manager->bestPool()->symbol(), "AAA");
    }
    EXPECT_EQ(manager->fallbackPool(), nullptr);
    fake("LOW")->validJob = true;
    EXPECT_EQ(manager->fallbackPool(), fake("LOW"));
    fake("BBB")->validJob = true;
    EXPECT_EQ(manager->fallbackPool(), fake("BBB"));
}

TEST_F(PoolManagerTest, ShutdownStopsForGood)
{
    ASSERT_TRUE(
        services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 1.0)})));
    manager->start();
    ASSERT_TRUE(waitFor([this] { return connected().size() == 2; }));
    EXPECT_EQ(threadsNamed("stratum-mgr"), 1);
    auto btc = fake("BTC");
    auto max = fake("MAX");
    manager->shutdown();
    EXPECT_EQ(threadsNamed("stratum-mgr"), 0);
    EXPECT_TRUE(manager->connections().empty());
    EXPECT_EQ(manager->currentPool(), nullptr);
    EXPECT_EQ(btc->stops, 1);
    EXPECT_EQ(max->stops, 1);
    EXPECT_NE(readFile(cachePath()).find("\"symbol\":\"MAX\""), std::string::npos);
    // Nothing comes back: no pass, no connection, no enabling.
    manager->applyConfig();
    manager->onConfigChanged();
    manager->tick(clock + 1000);
    EXPECT_TRUE(manager->connections().empty());
    EXPECT_FALSE(manager->setEnabled("BTC", true));
    EXPECT_EQ(btc->starts, 1);
    manager->start();
    EXPECT_EQ(threadsNamed("stratum-mgr"), 0);
}

// A pass that throws ends the manager's thread with a line in the log, not the process; start() runs
// it again.
TEST_F(PoolManagerTest, AThreadThatFailsIsLoggedAndStartsAgain)
{
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0)})));
    std::atomic<int> readings{0};
    PoolManager failing(PoolManagerDeps{
        .makeConnection = [](const AString& algo, const AString& symbol, const AString& host, int32_t port,
                             bool alien) -> PoolManager::Pool {
            return std::make_shared<FakePool>(algo, symbol, host, port, alien);
        },
        .hasImageFor = [](const AString&) { return true; },
        .fetchList = [this](const web::Stop& stop) { return fetchPoolList(services.url("pool/v2"), stop); },
        .now =
            [&] {
                if (++readings == 1)
                    throw std::runtime_error("clock broken");
                return int64_t(5000);
            },
        .inUse = {},
        .cachePath = scratch.path("failing.cache"),
        .readCopy = {},
        .writeCopy = {},
        .removeCopy = {},
    });
    failing.start();
    ASSERT_TRUE(waitFor([&] { return readings == 1 && threadsNamed("stratum-mgr") == 0; }));
    EXPECT_TRUE(failing.connections().empty());
    failing.start();
    EXPECT_TRUE(waitFor([&] { return failing.connections().size() == 1; }));
    EXPECT_EQ(threadsNamed("stratum-mgr"), 1);
    failing.shutdown();
    EXPECT_EQ(threadsNamed("stratum-mgr"), 0);
}

TEST_F(PoolManagerTest, ThreadEndsOnQuitRequest)
{
    ASSERT_TRUE(services.serve("pool/v2", poolList({pool("sha256", "BTC", 2.0)})));
    manager->start();
    ASSERT_TRUE(waitFor([this] { return connected().size() == 1; }));
    AppState::quitRequested = true;
    bool ended = waitFor([] { return threadsNamed("stratum-mgr") == 0; });
    AppState::quitRequested = false; // this process goes on with other tests
    EXPECT_TRUE(ended);
}

// A pool list request that the server holds ends at a shutdown or a quit request, not its stall time-out.
TEST_F(PoolManagerTest, AStopEndsAStalledListRequestAtOnce)
{
    ASSERT_TRUE(services.fault("pool/v2", "stall"));
    for (bool quit : {true, false}) {
        SCOPED_TRACE(quit ? "quit request" : "shutdown");
        const int before = fetches;
        manager->start();
        ASSERT_TRUE(waitFor([&] { return fetches > before; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the request is under way
        const auto start = std::chrono::steady_clock::now();
        AppState::quitRequested = quit;
        if (!quit)
            manager->shutdown();
        const bool ended = waitFor([] { return threadsNamed("stratum-mgr") == 0; });
        const auto took = std::chrono::steady_clock::now() - start;
        AppState::quitRequested = false; // this process goes on with other tests
        EXPECT_TRUE(ended);
        EXPECT_LT(took, std::chrono::seconds(20)); // not the 30 s a stalled transfer gets
        manager->shutdown(); // joins the thread that ended on the quit request
        SetUp();             // a fresh manager for the next case
    }
}

// A list that drops pools comes in on the manager's thread just as a shutdown waits for that thread: the
// thread stops the dropped pools itself, and neither waits for the other.
TEST_F(PoolManagerTest, AShutdownDuringAFetchThatDropsPoolsReturns)
{
    std::ofstream(cachePath()) << poolList(
        {pool("sha256", "BTC", 4.0), pool("keccak", "MAX", 1.0), pool("sha256", "DGB", 2.0)});
    std::atomic<bool> held{false};
    fetchHook = [&](const web::Stop& stop) {
        held = true;
        waitFor(stop, 20s); // until the shutdown begins
        return AString(poolList({pool("sha256", "BTC", 4.0)}));
    };
    manager->start();
    ASSERT_TRUE(waitFor([this] { return connected().size() == 3; }));
    auto btc = fake("BTC");
    auto max = fake("MAX");
    auto dgb = fake("DGB");
    clock += 10; // the first fetch from the endpoint
    EXPECT_TRUE(waitFor([&] { return held.load(); }));
    auto shutdown = std::async(std::launch::async, [this] { manager->shutdown(); });
    if (shutdown.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the shutdown and the manager's thread wait for each other";
        std::fflush(nullptr);
        std::_Exit(1); // neither can ever end: nothing is left to clean up
    }
    EXPECT_EQ(threadsNamed("stratum-mgr"), 0);
    EXPECT_TRUE(manager->connections().empty());
    for (const auto& p : {btc, max, dgb}) {
        SCOPED_TRACE(p->symbol());
        EXPECT_EQ(p->stops, 1);
        EXPECT_FALSE(p->isStarted());
    }
}

// A pass stops the pools, a newer one admits them again while the stop is still to come: the pools run,
// as the newer pass decided, whether the stop waited behind a held list fetch or was under way.
TEST_F(PoolManagerTest, APoolRunsAsTheLatestPassDecided)
{
    struct Case
    {
        const char* name;
        bool holdFetch; // else BTC's stop is held while it is made
        int btcStops;
    } cases[] = {
        {"stops waiting behind a list fetch", true, 0},
        {"a stop under way", false, 1},
    };
    const AString list = poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 1.0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(cachePath(), std::ios::trunc) << list;
        std::atomic<bool> held{false}, release{false}, probe{false}, probed{false};
        std::atomic<bool> btcRuns{false}, maxRuns{false};
        std::shared_ptr<FakePool> btc, max;
        fetchHook = [&](const web::Stop& stop) {
            if (probe) { // the next refresh sees the pools as the passes left them
                btcRuns = btc->isStarted();
                maxRuns = max->isStarted();
                probed = true;
            } else {
                held = true;
                waitFor([&] { return release || stop(); }, 20s);
            }
            return list;
        };
        manager->start();
        ASSERT_TRUE(waitFor([this] { return connected().size() == 2; }));
        btc = fake("BTC");
        max = fake("MAX");
        if (c.holdFetch) {
            clock += 10; // the first fetch from the endpoint
            EXPECT_TRUE(waitFor([&] { return held.load(); }));
        } else {
            btc->stuck = true;
        }
        configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"ZZZ\"}");
        manager->onConfigChanged();
        if (!c.holdFetch) {
            EXPECT_TRUE(waitFor([&] { return btc->inStop.load(); }));
        }
        configure("{\"user\":\"miner@example.org\",\"coin_filter\":\"*\"}");
        manager->onConfigChanged();
        probe = true;
        release = true;
        btc->stuck = false;
        clock += 400; // the next refresh
        EXPECT_TRUE(waitFor([&] { return probed.load(); }));
        EXPECT_TRUE(btcRuns);
        EXPECT_TRUE(maxRuns);
        EXPECT_EQ(btc->stops, c.btcStops);
        EXPECT_EQ(max->stops, 0);
        manager->shutdown();
        fetchHook = nullptr;
        SetUp(); // a fresh manager for the next case
    }
}

// A list drops a pool that a pass decided to start but has not started yet: it is never started, so no
// connection runs that the manager no longer knows.
TEST_F(PoolManagerTest, APoolDroppedBeforeItsStartIsNeverStarted)
{
    ASSERT_TRUE(manager->updatePool(poolList({pool("sha256", "BTC", 2.0), pool("keccak", "MAX", 1.0)})));
    {
        std::lock_guard lock(madeMutex);
        slowStarts = {"BTC"}; // the pass is held in BTC's start, MAX's start still to come
    }
    std::thread pass([this] { manager->applyConfig(); });
    const bool held = waitFor([this] { return fake("BTC") && fake("BTC")->inStart; });
    auto max = fake("MAX");
    const bool dropped =
        manager->updatePool(poolList({pool("sha256", "BTC", 2.0), pool("sha256", "DGB", 1.0)}));
    auto btc = fake("BTC");
    if (btc)
        btc->stuckStart = false;
    pass.join();
    ASSERT_TRUE(held && dropped && btc && max);
    EXPECT_FALSE(fake("MAX"));
    EXPECT_TRUE(btc->isStarted());
    EXPECT_EQ(max->starts, 0);
    EXPECT_FALSE(max->isStarted());
}

} // namespace

namespace {

// Real connections to the test pool: only the admitted pool with an image connects; a new image and a
// better figure move the choice to the other pool; shutdown closes both.
TEST_F(PoolManagerTest, RealConnectionsToTheTestPool)
{
    TestPool pools({"mining:sha256", "mining:keccak"});
    ASSERT_TRUE(pools.started());
    auto entry = [&](const char* algo, const char* symbol, double profit, int port) {
        return "{\"algo\":\"" + std::string(algo) + "\",\"name\":\"n\",\"symbol\":\"" + symbol +
               "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
               ",\"profitability_unit\":\"G\",\"profitability\":" + std::to_string(profit) +
               ",\"status\":\"online\",\"diff\":1}";
    };
    ASSERT_TRUE(services.serve("pool/v2", poolList({entry("sha256", "BTC", 1.0, pools.port(0)),
                                                    entry("keccak", "MAX", 2.0, pools.port(1))})));
    setImages({"sha256"});
    PoolManager real(PoolManagerDeps{
        .makeConnection = [](const AString& algo, const AString& symbol, const AString& host, int32_t port,
                             bool alien) -> PoolManager::Pool {
            return std::make_shared<Stratum>(algo, symbol, host, port, alien);
        },
        .hasImageFor =
            [this](const AString& algo) {
                std::lock_guard lock(madeMutex);
                return images.count(algo) > 0;
            },
        .fetchList = [this](const web::Stop& stop) { return fetchPoolList(services.url("pool/v2"), stop); },
        .now = [this] { return clock.load(); },
        .inUse = {},
        .cachePath = scratch.path("real.cache"),
        .readCopy = {},
        .writeCopy = {},
        .removeCopy = {},
    });
    // The "zp" words draw from the process's one random sequence, seeded once at start-up: no pool
    // thread seeds it again.
    std::srand(12345);
    const int firstDraw = std::rand();
    std::srand(12345);
    real.refresh(false);
    ASSERT_TRUE(waitFor([&] { return pools.clients(0) == 1; }));
    ASSERT_TRUE(waitFor([&] { return real.find("sha256", "BTC")->isConnected(); }));
    EXPECT_EQ(pools.clients(1), 0);
    EXPECT_EQ(real.currentPool(), real.find("sha256", "BTC"));

    setImages({"sha256", "keccak"});
    real.onFirmwareChanged();
    ASSERT_TRUE(waitFor([&] { return pools.clients(1) == 1; }));
    LogCapture log;
    real.refresh(false);
    EXPECT_EQ(real.currentPool(), real.find("keccak", "MAX"));
    EXPECT_NE(log.text().find("[Profit] Switching miners to [MAX](keccak)"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return real.find("keccak", "MAX")->isConnected(); }));
    EXPECT_EQ(std::rand(), firstDraw);

    real.shutdown();
    EXPECT_TRUE(waitFor([&] { return pools.clients(0) == 0 && pools.clients(1) == 0; }));
    const std::string copy = readFile(scratch.path("real.cache"));
    EXPECT_NE(copy.find("\"symbol\":\"BTC\""), std::string::npos);
    EXPECT_NE(copy.find("\"symbol\":\"MAX\""), std::string::npos);
}

// A connection whose loop stops the connection from its own thread, then goes on for a while: its owner's
// stop still waits for the loop. The loop gives that stop half a second to return early, and notes it.
TEST_F(PoolManagerTest, AConnectionThatStoppedItselfIsStillWaitedFor)
{
    struct SelfStopping : IStratum
    {
        using IStratum::IStratum;
        void requestDisconnect() override {}
        void submit(DeviceJob*) override {}
        void run() override
        {
            stop();
            stoppedItself = true;
            waitFor([this] { return ownerReturned.load(); }, 500ms);
            endedFirst = !ownerReturned;
            done = true;
        }
        std::atomic<bool> stoppedItself{false}, ownerReturned{false}, endedFirst{false}, done{false};
    };
    SelfStopping pool("sha256", "BTC", "127.0.0.1", 1, false);
    pool.start();
    ASSERT_TRUE(waitFor([&] { return pool.stoppedItself.load(); }, 10s));
    pool.stop();
    pool.ownerReturned = true;
    ASSERT_TRUE(waitFor([&] { return pool.done.load(); }, 10s));
    EXPECT_TRUE(pool.endedFirst) << "the stop returned while the loop still ran";
    EXPECT_FALSE(pool.isStarted());
}

} // namespace
