// The reports of a rig whose every board is mid-transfer: "/device" and "/metrics" of 64 in-process
// boards, each polled without pause on a thread of its own through a status transfer that holds the
// board's state lock, driven by wrk with 1 and 8 keep-alive connections, each beside "/stats" in the
// same run. Either each transfer takes 100 ms (a high-speed link's time-out) and the boards publish
// between two, or every transfer is held for the whole case. Goals: each route's median and p99 latency
// within 2x of /stats' (ratio_p50, ratio_p99), and no request over 50 ms (max_ms). The mocked bus holds
// no 64 open boards, hence boards without a bus. Each route's reply alone, in this thread, too.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/apicommand.h"
#include "api/httpapi.h"
#include "bench/apiunderwrk.h"
#include "devices/devicemanager.h"
#include "mining/miningmanager.h"
#include "tests/devices/inprocessboard.h"
#include "utils/algotable.h"
#include "vlib/logging.h"
#include "watching/metrics.h"

namespace {

constexpr int BOARDS = 64;
constexpr auto TRANSFER = std::chrono::milliseconds(100);

// The boards, listed and handed to the miner core as found boards are, each polled without pause; held:
// every transfer lasts until the rig goes.
class BusyRig
{
public:
    explicit BusyRig(bool held) : _held(held)
    {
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

const Route routes[] = {{"/device", APICommand::listDevices}, {"/metrics", metricsReply}};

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
}
BENCHMARK(BusyRigReply)
    ->ArgName("route")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace
