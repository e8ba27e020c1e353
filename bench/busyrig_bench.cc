// The reports of a rig whose every board is mid-transfer: "/device" and "/metrics" of 64 in-process
// boards and 20 connected pools, each board polled without pause on a thread of its own through a status transfer that holds the
// board's state lock, driven by wrk with 1 and 8 keep-alive connections, each beside "/stats" in the
// same run. Either each transfer takes 100 ms (a high-speed link's time-out) and the boards publish
// between two, or every transfer is held for the whole case. Goals: each route's median and p99 latency
// within 2x of /stats' (ratio_p50, ratio_p99), and no request over 50 ms (max_ms). The mocked bus holds
// no 64 open boards, hence boards without a bus. Each route's reply alone, in this thread, and the
// metrics' exposition text alone, too.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/apicommand.h"
#include "api/httpapi.h"
#include "bench/apiunderwrk.h"
#include "devices/devicemanager.h"
#include "devices/firmware.h"
#include "devices/imagefile.h"
#include "mining/miningmanager.h"
#include "pools/stratummanager.h"
#include "tests/devices/inprocessboard.h"
#include "tests/pools/testpool.h"
#include "utils/algotable.h"
#include "utils/datadir.h"
#include "vlib/logging.h"
#include "watching/metrics.h"

namespace {

constexpr int BOARDS = 64;
constexpr auto TRANSFER = std::chrono::milliseconds(100);
constexpr int POOLS = 20;

// The pools: a test pool process with 20 sha256 pools on loopback, each listed as a coin of its own in
// the pool list copy of a data folder of the benchmark's own, beside a sha256 image, so the process-wide
// pool manager connects to every one at its start, as after a restart. Made once, before anything asks
// the pool manager (it reads the data folder at its first use), and kept for the whole program, since
// that manager is not started twice.
class RigPools
{
public:
    RigPools()
        : _dir(std::filesystem::temp_directory_path() / ("busyrig-bench-" + std::to_string(getpid()))),
          _pools(std::vector<std::string>(POOLS, "mining:sha256"))
    {
        if (!_pools.started())
            return;
        std::filesystem::create_directories(_dir);
        DataDir::set(_dir.string());
        DataDir::createAll();
        const ByteArray image = makeImage("0710010200000001", ByteArray(4096, 0x5a));
        std::ofstream(DataDir::firmwarePath() + "0710010200000001.img", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        Firmware::scan();
        std::string list = "{\"stratums\":[";
        for (int i = 0; i < POOLS; ++i)
            list += (i ? "," : "") + std::string("{\"algo\":\"sha256\",\"name\":\"P") + std::to_string(i) +
                    " pool\",\"symbol\":\"P" + std::to_string(i) + "\",\"host\":\"127.0.0.1\",\"port\":" +
                    std::to_string(_pools.port(i)) + ",\"profitability_unit\":\"G\",\"profitability\":" +
                    std::to_string(1 + i) + ",\"status\":\"online\",\"diff\":1000}";
        std::ofstream(DataDir::cachePath() + "stratum.cache") << list << "]}";
        StratumManager::start();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (connected() < POOLS && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~RigPools()
    {
        StratumManager::shutdown();
        Firmware::shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
    // The pools the manager holds connected.
    static int connected()
    {
        int n = 0;
        for (const auto& pool : StratumManager::connections())
            n += pool && pool->isConnected() ? 1 : 0;
        return n;
    }

private:
    std::filesystem::path _dir;
    TestPool _pools;
};

// The pools, made at the first call.
void ensurePools()
{
    static RigPools pools;
}

// The boards, listed and handed to the miner core as found boards are, each polled without pause; held:
// every transfer lasts until the rig goes.
class BusyRig
{
public:
    explicit BusyRig(bool held) : _held(held)
    {
        ensurePools();
        MininngManager::instance();
        for (int i = 0; i < BOARDS; ++i) {
            auto board =
                std::make_shared<InProcessBoard>("VT01B" + std::to_string(1000000 + i),
                                                 uint8_t(algoId("sha256")), 1e9 + i, [this] { transfer(); });
            DeviceManager::add(board, true);
            _pollers.emplace_back([this, board] {
                while (!stopping())
                    board->poll();
            });
        }
    }
    ~BusyRig()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _stopping = true;
            _wake.notify_all();
        }
        for (std::thread& t : _pollers)
            t.join();
        DeviceManager::clear();
    }

    // The boards mid-transfer now.
    int midTransfer() const { return _midTransfer; }

private:
    bool stopping()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _stopping;
    }
    // A board's status read, called under its state lock: it ends after TRANSFER, or at the stop.
    void transfer()
    {
        ++_midTransfer;
        std::unique_lock<std::mutex> lock(_lock);
        if (_held)
            _wake.wait(lock, [&] { return _stopping; });
        else
            _wake.wait_for(lock, TRANSFER, [&] { return _stopping; });
        --_midTransfer;
    }

    const bool _held;
    std::mutex _lock;
    std::condition_variable _wake;
    bool _stopping = false;
    std::atomic<int> _midTransfer{0};
    std::vector<std::thread> _pollers;
};

struct Route
{
    const char* target;
    std::string (*reply)();
};

// /metrics' text is shared with the server's reply; here it is copied (about 56 KB), which the server
// does not do.
const Route routes[] = {{"/device", APICommand::listDevices}, {"/metrics", [] { return *metricsReply(); }}};

// The fewest boards mid-transfer seen while it runs, sampled every millisecond.
class MidTransferWatch
{
public:
    explicit MidTransferWatch(const BusyRig& rig)
        : _thread([this, &rig] {
              while (!_done) {
                  _least = std::min(_least.load(), rig.midTransfer());
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    int stop()
    {
        _done = true;
        _thread.join();
        return _least;
    }

private:
    std::atomic<bool> _done{false};
    std::atomic<int> _least{BOARDS};
    std::thread _thread;
};

// Arguments: the route (index into routes); wrk connections; transfers held for the whole case (1) or
// of 100 ms (0). /stats first, then the route.
void BusyRigUnderWrk(benchmark::State& state)
{
    if (!startApiForWrk(state))
        return;
    BusyRig rig(state.range(2) != 0);
    APICommand::stats(); // its first call describes the host once (lsb_release), which no later one does
    const Route& route = routes[state.range(0)];
    const int connections = int(state.range(1));
    const auto url = [](const char* target) {
        return "http://127.0.0.1:" + std::to_string(api::listeningPort()) + target;
    };
    for (auto _ : state) {
        MidTransferWatch watch(rig);
        const WrkResult stats = runWrk(url("/stats"), connections);
        const WrkResult ours = runWrk(url(route.target), connections);
        state.counters["least_mid_transfer"] = watch.stop();
        state.counters["p50_ms"] = ours.p50Ms;
        state.counters["p99_ms"] = ours.p99Ms;
        state.counters["max_ms"] = ours.maxMs;
        state.counters["stats_p50_ms"] = stats.p50Ms;
        state.counters["stats_p99_ms"] = stats.p99Ms;
        state.counters["stats_max_ms"] = stats.maxMs;
        state.counters["ratio_p50"] = stats.p50Ms > 0 ? ours.p50Ms / stats.p50Ms : 0;
        state.counters["ratio_p99"] = stats.p99Ms > 0 ? ours.p99Ms / stats.p99Ms : 0;
        state.counters["requests_per_s"] = ours.requestsPerSecond;
        state.counters["errors"] = double(ours.errors + stats.errors);
        state.counters["reply_bytes"] = double(route.reply().size());
        state.counters["pools_connected"] = RigPools::connected();
    }
    api::stop();
}
BENCHMARK(BusyRigUnderWrk)
    ->ArgNames({"route", "connections", "held"})
    ->ArgsProduct({{0, 1}, {1, 8}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Each route's reply alone, in this thread, with every board mid-transfer: what a request costs the worker.
void BusyRigReply(benchmark::State& state)
{
    logQuiet = true;
    BusyRig rig(false);
    const auto reply = state.range(0) < 2 ? routes[state.range(0)].reply : APICommand::stats;
    for (auto _ : state)
        benchmark::DoNotOptimize(reply());
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["pools_connected"] = RigPools::connected();
}
BENCHMARK(BusyRigReply)
    ->ArgName("route")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The exposition text alone, from readings of the busy rig's figures: made afresh (kept:0), or kept
// from the reading before, which differs in one board's temperature (kept:1, as with boards polled
// every 100 ms): what a scrape pays when a figure changed.
void BusyRigMetricsText(benchmark::State& state)
{
    logQuiet = true;
    BusyRig rig(false);
    RigFigures figures = readRig();
    MetricsTexts kept;
    size_t board = 0;
    for (auto _ : state) {
        figures.boards[board++ % figures.boards.size()].temperature += 0.25;
        if (state.range(0))
            benchmark::DoNotOptimize(*kept.update(figures, processStartSeconds()));
        else
            benchmark::DoNotOptimize(metricsText(figures, processStartSeconds()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BusyRigMetricsText)->ArgName("kept")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
