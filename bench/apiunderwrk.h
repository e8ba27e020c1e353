// The API's server for the benchmarks that drive it with wrk: on an ephemeral loopback port, the
// console quiet.
#pragma once

#include <benchmark/benchmark.h>

#include "api/httpapi.h"
#include "bench/wrk.h"
#include "vlib/logging.h"

// Starts the server; false, with the benchmark skipped and the reason, when wrk is missing or the server
// did not start.
inline bool startApiForWrk(benchmark::State& state)
{
    if (!wrkInstalled(state))
        return false;
    logQuiet = true;
    api::start("127.0.0.1", 0);
    if (api::isRunning())
        return true;
    state.SkipWithError("the API did not start");
    return false;
}
