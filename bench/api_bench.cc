// The HTTP API under load on loopback, driven by wrk, each case beside a plain libevent server that
// serves the same reply bytes in the same run: requests per second of the statistics route, of the
// device route and of a POSTed "status" command, with 1 and 8 keep-alive connections, and the ratio
// ours / plain (goal for the statistics route: at least 0.8); and the statistics handler's own cost.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "api/apicommand.h"
#include "api/httpapi.h"
#include "bench/apiunderwrk.h"
#include "bench/referencehttp.h"
#include "vlib/logging.h"

namespace {

struct Route
{
    const char* target;
    const char* body; // POSTed when not empty
    std::string (*reply)();
};

std::string statusReply()
{
    return APICommand::process("{\"cmd\":\"status\",\"params\":[]}");
}

const Route routes[] = {
    {"/stats", "", APICommand::stats},
    {"/device", "", APICommand::listDevices},
    {"/", "{\"cmd\":\"status\",\"params\":[]}", statusReply},
};

// Arguments: the route (index into routes); wrk connections. The plain server is loaded first, then ours.
void ApiUnderWrk(benchmark::State& state)
{
    if (!startApiForWrk(state))
        return;
    const Route& route = routes[state.range(0)];
    const int connections = int(state.range(1));
    for (auto _ : state)
        runBesidePlain(state, api::listeningPort(), route.target, route.body, route.reply(), connections);
    api::stop();
}
BENCHMARK(ApiUnderWrk)
    ->ArgNames({"route", "connections"})
    ->ArgsProduct({{0, 1, 2}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The statistics route's handler alone, in this thread: what each request costs the worker.
void ApiStatsReport(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(APICommand::stats());
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(ApiStatsReport)->Unit(benchmark::kMicrosecond);

} // namespace
