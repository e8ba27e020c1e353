// The HTTP API under load on loopback, driven by wrk: requests per second of the statistics route and
// of a POSTed "status" command, with 1 and 8 keep-alive connections.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "app/httpapi.h"
#include "bench/wrk.h"
#include "vlib/logging.h"

namespace {

// Arguments: 0 for GET "/stats", 1 for the POSTed command; wrk connections.
void ApiUnderWrk(benchmark::State& state)
{
    if (access("/usr/bin/wrk", X_OK) != 0) {
        state.SkipWithError("wrk is not installed (scripts/deps.sh --test)");
        return;
    }
    logQuiet = true;
    api::start("127.0.0.1", 0);
    if (!api::isRunning()) {
        state.SkipWithError("the API did not start");
        return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(api::listeningPort());
    const bool command = state.range(0) == 1;
    const int connections = int(state.range(1));
    for (auto _ : state) {
        WrkResult r = command ? runWrk(base + "/", connections, 3, "{\"cmd\":\"status\",\"params\":[]}")
                              : runWrk(base + "/stats", connections, 3);
        state.counters["requests_per_s"] = r.requestsPerSecond;
        state.counters["latency_p99_ms"] = r.p99Ms;
        state.counters["errors"] = double(r.errors);
    }
    api::stop();
}
BENCHMARK(ApiUnderWrk)
    ->ArgNames({"command", "connections"})
    ->Args({0, 1})
    ->Args({0, 8})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
