// Pool manager costs: parsing a pool list of 500 entries and ranking its pools, and one configuration
// pass over 500 records whose connections exist.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "pools/stratummanager.h"

namespace {

// A connection that never connects anywhere.
class IdlePool : public IStratum
{
public:
    using IStratum::IStratum;
    void start() override { connected = true; }
    void stop() override { connected = false; }
    void requestDisconnect() override {}
    bool isConnected() const override { return connected; }
    void submit(DeviceJob*) override {}
    bool connected = false;
};

std::string listOf(int n)
{
    static const char* algos[] = {"sha256", "keccak", "blake2s", "k12", "sha3d"};
    std::string text = "{\"version\":\"2\",\"stratums\":[";
    for (int i = 0; i < n; ++i) {
        // One format per entry: GCC 12 at -O3 misreads a chain of concatenations as an overlapping copy.
        const std::string symbol = fmt::format("C{}", i);
        text += fmt::format("{}{{\"algo\":\"{}\",\"name\":\"{} pool\",\"symbol\":\"{}\",\"host\":\"{}.pool.example\","
                            "\"port\":3333,\"profitability_unit\":\"G\",\"profitability\":{},"
                            "\"status\":\"online\",\"diff\":1234.5,\"order\":\"1\"}}",
                            i ? "," : "", algos[i % 5], symbol, symbol, symbol, std::to_string((i * 7919) % 1000 / 10.0));
    }
    text += "]}";
    return text;
}

PoolManagerDeps deps()
{
    return PoolManagerDeps{
        .makeConnection = [](const AString& algo, const AString& symbol, const AString& host, int32_t port,
                             bool alien) -> PoolManager::Pool {
            return std::make_shared<IdlePool>(algo, symbol, host, port, alien);
        },
        .hasImageFor = [](const AString& algo) { return algo != "sha3d"; },
        .fetchList = [](const web::Stop&) { return AString(); },
        .now = [] { return int64_t(0); },
        .inUse = {},
        .cachePath = "",
        .readCopy = {},
        .writeCopy = {},
        .removeCopy = {},
    };
}

void BM_ParseAndRank500(benchmark::State& state)
{
    const AString text = listOf(500);
    PoolManager manager(deps());
    manager.updatePool(text);
    manager.applyConfig(); // connections exist: the list now only updates their figures
    for (auto _ : state) {
        manager.updatePool(text);
        benchmark::DoNotOptimize(manager.bestPool());
    }
}
BENCHMARK(BM_ParseAndRank500)->Unit(benchmark::kMicrosecond);

void BM_ApplyConfig500(benchmark::State& state)
{
    PoolManager manager(deps());
    manager.updatePool(listOf(500));
    manager.applyConfig();
    for (auto _ : state)
        manager.applyConfig();
}
BENCHMARK(BM_ApplyConfig500)->Unit(benchmark::kMicrosecond);

} // namespace
