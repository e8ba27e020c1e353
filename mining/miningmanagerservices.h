// IMinerServices: the outside services the miner core calls (the pool manager's choice of pools, the
// programmer, the clocks), behind one narrow interface so the core's tests can stand in for them.
#pragma once

#include <cstdint>
#include <memory>

#include "vlib/astring.h"

class IStratum;
class VT01Device;

class IMinerServices
{
public:
    virtual ~IMinerServices() = default;
    // The pool the boards should mine, or null.
    virtual std::shared_ptr<IStratum> bestPool() = 0;
    // A connected pool with a valid job that may lend work while the best pool has none, or null.
    virtual std::shared_ptr<IStratum> fallbackPool() = 0;
    // Reads and lowers the pool manager's "the best pool changed" flag in one step.
    virtual bool takeSwitched() = 0;
    // Queues the board to be programmed for the algorithm.
    virtual void enqueueProgramming(const std::shared_ptr<VT01Device>& board, const AString& algorithm) = 0;
    // Drops the board's queued programming request, unless its programming has begun.
    virtual void withdrawProgramming(const std::shared_ptr<VT01Device>& board) = 0;
    // The board waits for programming or is being programmed.
    virtual bool programmingPending(const std::shared_ptr<VT01Device>& board) = 0;
    // Has the board put into programming mode (a newer image of its algorithm appeared) off the
    // caller's thread; returns at once.
    virtual void requestProgramMode(const std::shared_ptr<VT01Device>& board) = 0;
    // Seconds on a clock that never jumps; the cycle's age rules are measured on it.
    virtual int64_t monotonicSeconds() = 0;
};

// The services of the running program: StratumManager, Programmer and the system clocks.
std::unique_ptr<IMinerServices> systemMinerServices();
