// Time from the pool writing mining.notify to REQ_WORK of that job arriving at every board: the test
// pool, the real pool connection, the miner core on the event loop and 8 virtual boards (whose cores
// never finish, so only a new job sends them work). Reported as p50 and p99 over every board and job.
// The second run has a ninth board mining for a second pool whose socket is stalled (the pool stops
// reading and a writer keeps offering it large lines), so the cycle submits into a full socket.
// BM_NotifyToLastHealthyBoard: time from a clean notify to the new work of the last board that answers,
// at 8 and 16 boards, with and without two of them hung (their status reads and work sends time out);
// beside it, the time a sweep over every board's figures takes (as /device reads them) and the time the
// event loop takes to stop.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchservices.h"
#include "bench/busbenchmain.h"
#include "config/conf.h"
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

// Board i of a run; each run has serials of its own, as the device manager may still know the last run's.
std::shared_ptr<VirtualBoard> plugBoard(MockBus& bus, int run, int i, const EngineSettings& engine)
{
    auto b =
        std::make_shared<VirtualBoard>(boardWithSerial("VT01L" + std::to_string(1000000 + run * 100 + i)));
    b->update([](BoardState& s) {
        s.algoIds = {uint8_t(algoId("sha256")), 0, 0, 0};
        s.versionMajor = 1;
        s.versionMinor = 4;
    });
    b->setEngine(std::make_shared<NonceEngine>(engine));
    bus.plug(b, 1, {1, 1 + i});
    return b;
}

// Forgets what the boards were sent, then the pool sends a new job that replaces the old ones, at a point
// of the 100 ms cycle that moves with the job's number (not just after a dispatch); the time it was asked.
Clock::time_point cleanNotify(const TestPool& pool, const std::vector<std::shared_ptr<VirtualBoard>>& boards,
                              int job)
{
    for (auto& b : boards)
        b->clearLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(job * 37 % 101));
    auto t0 = Clock::now();
    pool.command("notify", "\"clean\":true");
    return t0;
}

// The pool connection starts as the boards' only pool, and the miner core's cycle on the event loop.
void startMining(Stratum& stratum, BenchServices& road, MininngManager& core)
{
    stratum.setUser("wallet.one");
    stratum.start();
    road.pool = &stratum;
    EventLoop::add(&core);
    EventLoop::start();
}

void BM_NotifyToWork(benchmark::State& state)
{
    const bool stalledBeside = state.range(0) != 0;
    MockBus bus;
    TestPool pool({"mining:sha256", "mining:sha256"});
    auto services = std::make_unique<BenchServices>();
    BenchServices* road = services.get();
    MininngManager core(std::move(services));
    DeviceManager::setSink(&core);
    TimedSink sink;
    sink.core = &core;
    installJobSink(&sink);
    DeviceManager::initUSB();
    auto arrive = [](int n) {
        for (int pass = 0; pass < 2000 && DeviceManager::count() < n; ++pass)
            DeviceManager::loopOnce();
    };

    // The stalled pool's board comes first and stays with it: the boards below get the other pool.
    Stratum stalled("sha256", "STL", "127.0.0.1", pool.port(1), false);
    std::shared_ptr<VirtualBoard> miner;
    if (stalledBeside) {
        EngineSettings often;
        often.target = std::array<uint8_t, 32>{};
        std::fill(often.target->begin() + 1, often.target->end(), 0xFF); // a share every 256 nonces
        often.noncesPerRead = 512;
        miner = plugBoard(bus, 1, BOARDS, often);
        arrive(1);
        stalled.setUser("wallet.one");
        stalled.start();
        for (int i = 0; i < 2000 && !stalled.hasValidJob(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        road->pool = &stalled;
        for (int i = 0; i < 2000 && miner->log().work.empty(); ++i) {
            core.run();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    EngineSettings never;
    never.fault = EngineSettings::NeverFinish;
    for (int i = 0; i < BOARDS; ++i)
        boards.push_back(plugBoard(bus, stalledBeside, i, never));
    arrive(BOARDS + (stalledBeside ? 1 : 0));

    Stratum stratum("sha256", "BTC", "127.0.0.1", pool.port(0), false);
    startMining(stratum, *road, core);

    // The stalled pool stops reading; a writer offers it large lines all along, so its socket stays full.
    std::atomic<bool> writing{stalledBeside};
    std::thread writer;
    if (stalledBeside) {
        pool.command("set", R"("deaf":true)", 1);
        writer = std::thread([&] {
            DeviceJob big;
            big.extranonce2 = std::string(60000, 'a');
            for (int id = 90000; writing; ++id) {
                if (auto job = stalled.currentJob())
                    big.jobId = job->jobId;
                big.shareId = id;
                stalled.submit(&big);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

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
            auto t0 = cleanNotify(pool, boards, job);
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

    writing = false;
    if (writer.joinable())
        writer.join();
    EventLoop::stop();
    stratum.stop();
    stalled.stop();
    installJobSink(nullptr);
    DeviceManager::setSink(nullptr);
    DeviceManager::clear();
}

void BM_NotifyToLastHealthyBoard(benchmark::State& state)
{
    const int total = int(state.range(0)), hung = int(state.range(1));
    // A hung board is never reset here: it stays hung for the whole run instead of leaving the bus.
    std::string confPath = "/tmp/miningroad-" + std::to_string(getpid()) + ".conf";
    std::ofstream(confPath) << R"({"reset_data_threshold":0})";
    Conf::instance()->load(confPath);
    std::remove(confPath.c_str());

    MockBus bus;
    TestPool pool({"mining:sha256"});
    auto services = std::make_unique<BenchServices>();
    BenchServices* road = services.get();
    MininngManager core(std::move(services));
    DeviceManager::setSink(&core);
    installJobSink(&core);
    DeviceManager::initUSB();
    EngineSettings never;
    never.fault = EngineSettings::NeverFinish;
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    for (int i = 0; i < total; ++i)
        boards.push_back(plugBoard(bus, 2, i, never));
    for (int pass = 0; pass < 2000 && DeviceManager::count() < total; ++pass)
        DeviceManager::loopOnce();

    Stratum stratum("sha256", "BTC", "127.0.0.1", pool.port(0), false);
    startMining(stratum, *road, core);
    auto haveWork = [&](int from) {
        return std::all_of(boards.begin() + from, boards.end(),
                           [](const auto& b) { return !b->log().work.empty(); });
    };
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!haveWork(0) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The first boards stop answering once they work.
    for (int i = 0; i < hung; ++i) {
        boards[size_t(i)]->injectFault(REQ_STATUS, {FaultRule::Timeout});
        boards[size_t(i)]->injectFault(REQ_WORK, {FaultRule::Timeout});
    }

    // Reads every board's figures as /device does, sweep after sweep, while the jobs come.
    std::atomic<bool> reading{true};
    std::vector<double> sweeps;
    std::thread reader([&] {
        while (reading) {
            auto t = Clock::now();
            for (const auto& b : DeviceManager::devices()) {
                b->isBusy(0);
                b->algoName(0);
                b->hashrate(0);
                b->nominalHashrate(0);
                b->temperature(0);
                b->voltage(0);
                b->voltage(1);
            }
            sweeps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<double> latencies;
    for (auto _ : state) {
        for (int job = 0; job < JOBS; ++job) {
            auto t0 = cleanNotify(pool, boards, job);
            auto until = t0 + std::chrono::seconds(5);
            while (!haveWork(hung) && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (!haveWork(hung))
                state.SkipWithError("a board never got the new job's work");
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p90_ms"] = percentile(latencies, 0.90);
    state.counters["samples"] = double(latencies.size());
    reading = false;
    reader.join();
    state.counters["device_p50_ms"] = percentile(sweeps, 0.50);
    state.counters["device_p90_ms"] = percentile(sweeps, 0.90);
    auto stopping = Clock::now();
    EventLoop::stop();
    state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - stopping).count();
    stratum.stop();
    installJobSink(nullptr);
    DeviceManager::setSink(nullptr);
    DeviceManager::clear();
}

} // namespace

// The event loop and the device manager serve one run a process: the case without the stalled pool is
// Arg(0), run on its own.
BENCHMARK(BM_NotifyToWork)
    ->Arg(1)
    ->ArgName("stalled_pool_beside")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotifyToLastHealthyBoard)
    ->ArgsProduct({{8, 16}, {0, 2}})
    ->ArgNames({"boards", "hung"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    // The event loop and the device manager serve one run a process: without a filter of its own, each
    // case runs in a child process.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0)
            return busBenchmarkMain(argc, argv);
    const char* cases[] = {
        "BM_NotifyToWork/stalled_pool_beside:1", "BM_NotifyToLastHealthyBoard/boards:8/hung:0",
        "BM_NotifyToLastHealthyBoard/boards:8/hung:2", "BM_NotifyToLastHealthyBoard/boards:16/hung:0",
        "BM_NotifyToLastHealthyBoard/boards:16/hung:2"};
    int failed = 0;
    for (const char* name : cases) {
        std::string filter = std::string("--benchmark_filter=^") + name + "/";
        std::vector<char*> args(argv, argv + argc);
        args.push_back(filter.data());
        args.push_back(nullptr);
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            execv("/proc/self/exe", args.data());
            _exit(127);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            ++failed;
    }
    return failed ? 1 : 0;
}
