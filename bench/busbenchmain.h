// The main of a benchmark program that owns a mocked USB bus: it re-starts itself under
// umockdev-wrapper when needed and runs the benchmarks with the console log quiet.
#pragma once

#include <benchmark/benchmark.h>

#include "tests/devices/virtual/mockbus.h"
#include "vlib/logging.h"

inline int busBenchmarkMain(int argc, char** argv)
{
    MockBus::ensurePreloaded(argv);
    logQuiet = true;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
