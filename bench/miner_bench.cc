// Microseconds of one device-manager pass (libusb events, then the arrival and departure queues) and
// of one allocation pass of the miner core, with 8 and 40 virtual boards all mining one pool. (The
// mocked bus cannot hold 64 open boards: umockdev's preload keeps at most 50 open descriptors.)
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bench/benchservices.h"
#include "bench/busbenchmain.h"
#include "devices/devicemanager.h"
#include "devices/vt01device.h"
#include "mining/miningmanager.h"
#include "pools/istratum.h"
#include "tests/devices/virtual/mockbus.h"
#include "tests/devices/virtual/vt01board.h"
#include "utils/algotable.h"
#include "vlib/logging.h"

namespace {

// A connected pool with a valid job; shares go nowhere.
class BenchPool : public IStratum
{
public:
    BenchPool() : IStratum("sha256", "BTC", "127.0.0.1", 3333, false) {}
    void requestDisconnect() override {}
    bool hasValidJob() const override { return true; }
    bool isConnected() const override { return true; }
    void submit(DeviceJob*) override {}
    void setJob(const std::shared_ptr<StratumJob>& job)
    {
        std::lock_guard<std::mutex> guard(fieldsMutex_);
        currentJob_ = job;
    }
};

std::shared_ptr<StratumJob> poolJob()
{
    auto job = std::make_shared<StratumJob>();
    job->algorithm = "sha256";
    job->jobId = "b1";
    job->prevHash = std::string(64, 'a');
    job->coinbase1 = std::string(120, '1');
    job->coinbase2 = std::string(160, '2');
    job->extranonce1 = "0a0b0c0d";
    job->extranonce2Size = job->extranonce2Length = 4;
    job->version = "20000000";
    job->nbits = "1d00ffff";
    job->ntime = "5f5e1000";
    job->difficulty = 1;
    job->valid = true;
    return job;
}

// n boards found by the device manager, handed to a miner core and allocated to the pool.
struct Rig
{
    explicit Rig(int n)
    {
        for (int i = 0; i < n; ++i) {
            BoardIdentity id = boardWithSerial("VT01N" + std::to_string(1000000 + i));
            auto b = std::make_shared<VirtualBoard>(id);
            b->update([](BoardState& s) {
                s.algoIds = {uint8_t(algoId("sha256")), 0, 0, 0};
                s.versionMajor = 1;
                s.versionMinor = 4;
            });
            bus.plug(b, 1, {1 + i / 7 % 7, 1 + i % 7, 1 + i / 49});
            boards.push_back(b);
        }
        auto s = std::make_unique<BenchServices>();
        s->pool = &pool;
        core = std::make_unique<MininngManager>(std::move(s));
        DeviceManager::setSink(core.get());
        DeviceManager::initUSB();
        for (int pass = 0; pass < 1000 && DeviceManager::count() < n; ++pass)
            DeviceManager::loopOnce();
        auto job = poolJob();
        pool.setJob(job);
        core->onNewJob(&pool, job);
        core->allocateBoards();
    }
    ~Rig()
    {
        DeviceManager::setSink(nullptr);
        core.reset();
        DeviceManager::clear();
        DeviceManager::exitUSB();
    }

    MockBus bus;
    std::vector<std::shared_ptr<VirtualBoard>> boards;
    BenchPool pool;
    std::unique_ptr<MininngManager> core;
};

void BM_DeviceManagerPass(benchmark::State& state)
{
    Rig rig(int(state.range(0)));
    if (DeviceManager::count() != state.range(0))
        state.SkipWithError("the boards did not all arrive");
    for (auto _ : state)
        DeviceManager::loopOnce();
}

void BM_DeviceManagerQueues(benchmark::State& state)
{
    Rig rig(int(state.range(0)));
    for (auto _ : state)
        DeviceManager::updateUSB(true);
}

void BM_AllocationPass(benchmark::State& state)
{
    Rig rig(int(state.range(0)));
    if (rig.core->sizes().allocations != size_t(state.range(0)))
        state.SkipWithError("the boards were not all allocated");
    for (auto _ : state)
        rig.core->allocateBoards();
}

// A whole cycle: every board polled over the mocked bus, then submissions, dispatch and allocation.
void BM_Cycle(benchmark::State& state)
{
    Rig rig(int(state.range(0)));
    for (auto _ : state)
        rig.core->run();
}

} // namespace

BENCHMARK(BM_Cycle)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceManagerPass)->Arg(8)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeviceManagerQueues)->Arg(8)->Arg(40)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllocationPass)->Arg(8)->Arg(40)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    return busBenchmarkMain(argc, argv);
}
