// The miner core's bookkeeping records: pools that deliver work, allocations, dispatched work.
//
// Jobs are shared-owned: the pool entry, the retired list, the work built from a job and the board
// slot a DeviceJob is sent to each hold their own reference, so no holder can free a job under
// another.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "devices/devicejob.h"
#include "pools/stratumjob.h"
#include "vlib/astring.h"

class IStratum;
class VT01Device;

// A pool that has delivered work, and its current job.
struct PoolEntry
{
    std::atomic<bool> newJob{false};
    // The pool's connection, held so that it outlives the entry even when the pool manager drops it.
    std::shared_ptr<IStratum> stratum;

    // The current job (null before the first one).
    std::shared_ptr<StratumJob> job() const
    {
        std::lock_guard<std::mutex> guard(jobLock);
        return current;
    }
    // Makes next the current job and returns the previous one.
    std::shared_ptr<StratumJob> replaceJob(std::shared_ptr<StratumJob> next)
    {
        std::lock_guard<std::mutex> guard(jobLock);
        current.swap(next);
        return next;
    }

private:
    mutable std::mutex jobLock; // a leaf: nothing else is taken while it is held
    std::shared_ptr<StratumJob> current;
};

// Which board works for which pool; handed out as a copy.
struct DeviceAllocation
{
    std::shared_ptr<PoolEntry> poolEntry;
    std::shared_ptr<VT01Device> device;
    bool temporary = false;
};

// The pool the allocation works for; null without an allocation or without a pool.
inline IStratum* allocationPool(const std::optional<DeviceAllocation>& allocation)
{
    return allocation && allocation->poolEntry ? allocation->poolEntry->stratum.get() : nullptr;
}

// The verdicts of one pool on one board's shares: the pool as its entry in the pool list names it (its
// coin and the address it is listed at; alien: the user's own pool).
struct PoolVerdicts
{
    AString coin;
    AString pool;
    bool alien = false;
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    bool operator==(const PoolVerdicts&) const = default;
};

// One piece of work handed to a board.
struct JobDescriptor
{
    std::shared_ptr<PoolEntry> poolEntry;
    std::shared_ptr<DeviceJob> job;
    std::shared_ptr<VT01Device> device;

    // Drops the descriptor's references (the job goes when no board slot holds it either).
    void release()
    {
        job.reset();
        poolEntry.reset();
        device.reset();
    }
};
