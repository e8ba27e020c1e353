// Time from the pool writing mining.notify to REQ_WORK of that job arriving at every board: the test
// pool, the real pool connection, the miner core on the event loop and 8 virtual boards (whose cores
// never finish, so only a new job sends them work). Reported as p50 and p99 over every board and job.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/benchservices.h"
#include "bench/busbenchmain.h"
#include "devices/devicemanager.h"
#include "devices/vt01device.h"
#include "mining/miningmanager.h"
#include "pools/stratum.h"
#include "tests/devices/virtual/mockbus.h"
#include "tests/devices/virtual/nonceengine.h"
#include "tests/devices/virtual/vt01board.h"
#include "tests/pools/testpool.h"
#include "utils/algotable.h"
#include "vlib/eventloop.h"
#include "vlib/logging.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int BOARDS = 8;
constexpr int JOBS = 40;

// Passes pool calls to the core and notes when the newest job reached it.
struct TimedSink : IJobSink
{
    IJobSink* core = nullptr;
    std::atomic<int64_t> lastJobNs{0};
    void onNewJob(IStratum* pool, std::shared_ptr<StratumJob> job) override
    {
        lastJobNs = Clock::now().time_since_epoch().count();
        core->onNewJob(pool, std::move(job));
    }
    void onShareResult(IStratum* pool, int shareId, bool accepted) override
    {
        core->onShareResult(pool, shareId, accepted);
    }
    bool isPoolInUse(const IStratum* pool) const override { return core->isPoolInUse(pool); }
};

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_NotifyToWork(benchmark::State& state)
{
    MockBus bus;
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    EngineSettings never;
    never.fault = EngineSettings::NeverFinish;
    for (int i = 0; i < BOARDS; ++i) {
        auto b = std::make_shared<VirtualBoard>(boardWithSerial("VT01L" + std::to_string(1000000 + i)));
        b->update([](BoardState& s) {
            s.algoIds = {uint8_t(algoId("sha256")), 0, 0, 0};
            s.versionMajor = 1;
            s.versionMinor = 4;
        });
        b->setEngine(std::make_shared<NonceEngine>(never));
        bus.plug(b, 1, {1, 1 + i});
        boards.push_back(b);
    }
    TestPool pool({"mining:sha256"});
    auto services = std::make_unique<BenchServices>();
    BenchServices* road = services.get();
    MininngManager core(std::move(services));
    DeviceManager::setSink(&core);
    TimedSink sink;
    sink.core = &core;
    installJobSink(&sink);
    DeviceManager::initUSB();
    for (int pass = 0; pass < 2000 && DeviceManager::count() < BOARDS; ++pass)
        DeviceManager::loopOnce();

    Stratum stratum("sha256", "BTC", "127.0.0.1", pool.port(), false);
    stratum.setUser("wallet.one");
    stratum.start();
    road->pool = &stratum;
    EventLoop::add(&core);
    EventLoop::start();

    auto allHave = [&](size_t n) {
        return std::all_of(boards.begin(), boards.end(),
                           [&](const auto& b) { return b->log().work.size() >= n; });
    };
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!allHave(1) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<double> latencies, toCore;
    for (auto _ : state) {
        for (int job = 0; job < JOBS; ++job) {
            for (auto& b : boards)
                b->clearLog();
            // A notify at any point of the 100 ms cycle, not just after a dispatch.
            std::this_thread::sleep_for(std::chrono::milliseconds(job * 37 % 101));
            auto t0 = Clock::now();
            pool.command("notify", "\"clean\":true");
            std::vector<bool> seen(BOARDS, false);
            int left = BOARDS;
            auto until = t0 + std::chrono::seconds(5);
            while (left > 0 && Clock::now() < until) {
                for (int i = 0; i < BOARDS; ++i) {
                    if (seen[size_t(i)] || boards[size_t(i)]->log().work.empty())
                        continue;
                    seen[size_t(i)] = true;
                    --left;
                    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            auto reached = Clock::time_point(Clock::duration(sink.lastJobNs.load()));
            toCore.push_back(std::chrono::duration<double, std::milli>(reached - t0).count());
            if (left > 0)
                state.SkipWithError("a board never got the new job's work");
        }
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["core_p50_ms"] = percentile(toCore, 0.50);
    state.counters["samples"] = double(latencies.size());

    EventLoop::stop();
    stratum.stop();
    installJobSink(nullptr);
    DeviceManager::setSink(nullptr);
    DeviceManager::clear();
}

} // namespace

BENCHMARK(BM_NotifyToWork)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return busBenchmarkMain(argc, argv);
}
