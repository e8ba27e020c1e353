// The watching routes under load: "/metrics" and "/history" of a miner with 8 virtual boards (whose
// history holds a full day), driven by wrk beside a plain libevent server serving the same reply bytes
// in the same run, with 1 and 8 keep-alive connections (goal: at least 0.8 of the plain server's rate);
// and the memory of a full day of history for 64 boards (goal: at most 1 MiB).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "watching/history.h"
#include "api/httpapi.h"
#include "watching/metrics.h"
#include "bench/busbenchmain.h"
#include "bench/apiunderwrk.h"
#include "bench/referencehttp.h"
#include "devices/devicemanager.h"
#include "tests/devices/virtual/mockbus.h"
#include "tests/devices/virtual/vt01board.h"
#include "utils/algotable.h"

namespace {

constexpr int BOARDS = 8;
constexpr int64_t DAY = 24 * 3600;

struct Route
{
    const char* target;
    std::string (*reply)();
};

std::string historyReply()
{
    return rigHistory().json(int64_t(std::time(nullptr)), History::minutes);
}

const Route routes[] = {{"/metrics", [] { return *metricsReply(); }}, {"/history", historyReply}};

// Eight listed, open boards on the mocked bus and a day of their samples in the process's history;
// made once (the bus takes descriptors it never gives back), let go by main.
struct Rig
{
    MockBus bus;
    std::vector<std::shared_ptr<VirtualBoard>> boards;

    Rig()
    {
        for (int i = 0; i < BOARDS; ++i) {
            auto b = std::make_shared<VirtualBoard>(boardWithSerial("VT01W" + std::to_string(1000000 + i)));
            b->update([](BoardState& s) {
                s.algoIds = {uint8_t(algoId("sha256")), 0, 0, 0};
                s.versionMajor = 1;
                s.versionMinor = 4;
            });
            bus.plug(b, 1, {1, 1 + i});
            boards.push_back(b);
        }
        DeviceManager::initUSB();
        for (int pass = 0; pass < 2000 && DeviceManager::countOnline() < BOARDS; ++pass)
            DeviceManager::loopOnce();
        const int64_t now = int64_t(std::time(nullptr));
        for (int64_t t = now - DAY - 60; t <= now; t += 60)
            rigHistory().sample(t, readRig);
    }
    ~Rig()
    {
        DeviceManager::clear();
        DeviceManager::exitUSB();
    }
};

std::unique_ptr<Rig> theRig;

// The rig, made on first use.
bool rigReady()
{
    if (!theRig)
        theRig = std::make_unique<Rig>();
    return DeviceManager::countOnline() >= BOARDS;
}

void WatchUnderWrk(benchmark::State& state)
{
    if (!rigReady()) {
        state.SkipWithError("the virtual boards did not come up");
        return;
    }
    if (!startApiForWrk(state))
        return;
    const Route& route = routes[state.range(0)];
    const int connections = int(state.range(1));
    for (auto _ : state) {
        const std::string reply = route.reply();
        runBesidePlain(state, api::listeningPort(), route.target, "", reply, connections);
        state.counters["reply_bytes"] = double(reply.size());
    }
    api::stop();
}
BENCHMARK(WatchUnderWrk)
    ->ArgNames({"route", "connections"})
    ->ArgsProduct({{0, 1}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Each route's reply alone, in this thread, with the 8 boards: what each request costs the worker.
void WatchReply(benchmark::State& state)
{
    if (!rigReady()) {
        state.SkipWithError("the virtual boards did not come up");
        return;
    }
    const Route& route = routes[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(route.reply());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(WatchReply)->ArgName("route")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A day of samples for 64 boards (and the rig): the bytes the history counts and the heap it took.
void HistoryOfSixtyFourBoardsForADay(benchmark::State& state)
{
    RigFigures rig;
    for (int i = 0; i < 64; ++i) {
        BoardFigures b;
        b.serial = "VT01H" + std::to_string(1000000 + i);
        b.algorithm = "sha256";
        b.hashrate = 1e9;
        b.temperature = 50;
        rig.boards.push_back(b);
    }
    sumBoards(rig);
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        auto history = std::make_unique<History>();
        for (int64_t t = 0; t <= DAY + 60; t += 60) {
            for (auto& b : rig.boards)
                ++b.shares.accepted;
            history->sample(t, [&] { return rig; });
        }
        state.counters["heap_bytes"] = double(mallinfo2().uordblks - before);
        state.counters["counted_bytes"] = double(history->memoryBytes());
        // The whole day as one reply, made anew (not kept: it is larger than what is kept).
        const auto start = std::chrono::steady_clock::now();
        const std::string text = history->json(DAY + 60, History::minutes);
        state.counters["day_reply_ms"] =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.counters["day_reply_bytes"] = double(text.size());
        state.counters["limit_bytes"] = double(1 << 20);
        benchmark::DoNotOptimize(history);
    }
}
BENCHMARK(HistoryOfSixtyFourBoardsForADay)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    const int code = busBenchmarkMain(argc, argv);
    theRig.reset();
    return code;
}
