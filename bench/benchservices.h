// BenchServices: the miner core's outside services for the benchmarks: the pool manager always names
// one pool, nothing is programmed, the clocks are the system's.
#pragma once

#include <chrono>
#include <ctime>

#include "mining/miningmanagerservices.h"
#include "vlib/stopwatch.h"

struct BenchServices : IMinerServices
{
    IStratum* pool = nullptr;
    // The benchmark's pool outlives the core: held without ownership.
    std::shared_ptr<IStratum> bestPool() override { return {std::shared_ptr<IStratum>(), pool}; }
    std::shared_ptr<IStratum> fallbackPool() override { return nullptr; }
    bool takeSwitched() override { return false; }
    void enqueueProgramming(const std::shared_ptr<VT01Device>&, const AString&) override {}
    void withdrawProgramming(const std::shared_ptr<VT01Device>&) override {}
    // A board queued for programming stays queued: nothing is programmed here.
    bool programmingPending(const std::shared_ptr<VT01Device>&) override { return true; }
    void requestProgramMode(const std::shared_ptr<VT01Device>&) override {}
    int64_t monotonicSeconds() override { return monotonicSec(); }
};
