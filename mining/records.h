// The plain records that carry mining work: pool jobs, board work units and the miner core's bookkeeping.
//
// Header-only on purpose: the device layer below fills DeviceJob results, and the pool layer makes
// StratumJobs, so both include this file without linking the mining library.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vlib/astring.h"
#include "vlib/bytearray.h"

class IStratum;
class VT01Device;
class IDevice;

// One job as a pool sent it. Texts are the pool's hex as received.
struct StratumJob
{
    AString algorithm;
    AString jobId;
    AString prevHash;
    AString coinbase1;
    AString coinbase2;
    AString version;
    AString nbits;
    AString ntime;
    double difficulty = 0;
    std::mutex merkleMutex;
    std::vector<AString> merkleBranches;
    AString sessionId;
    AString blob;
    AString extranonce1;
    int32_t extranonce2Size = 0;
    uint8_t extranonce2Counter[16] = {1}; // little-endian; a new job starts at 1
    int32_t extranonce2Length = 0;
    uint64_t nonceBase = 0;
    uint64_t target64 = 0;
    std::atomic<bool> valid{false};
    std::atomic<bool> retired{false};
    uint32_t retireTime = 0;

    StratumJob() = default;
    StratumJob(const StratumJob&) = delete;
    StratumJob& operator=(const StratumJob&) = delete;

    // Appends one merkle branch under the branch lock.
    void addBranch(const AString& branch)
    {
        std::lock_guard<std::mutex> lock(merkleMutex);
        merkleBranches.push_back(branch);
    }
};

// One unit of board work and its result.
struct DeviceJob
{
    AString jobId;
    AString deviceSerial;
    uint32_t nonce = 0;
    uint32_t lastSubmittedNonce = 0;
    uint32_t ntime = 0;
    AString extranonce2;
    int64_t resultTime = 0;
    int32_t shareId = 0;
    bool submitted = false;
    std::atomic<bool> answered{false};
    std::atomic<bool> accepted{false};
    int64_t submitTime = 0;
    bool replaced = false;
    uint16_t payloadLength = 0;
    ByteArray payload;
    AString sessionId;
    AString nonceHex;
    AString resultHex;
    uint32_t words[4] = {0, 0, 0, 0};
    ByteArray header;
};

// A pool that has delivered work, and its current job.
struct PoolEntry
{
    std::atomic<bool> newJob{false};
    IStratum* stratum = nullptr;
    std::unique_ptr<StratumJob> job;
};

// Which board works for which pool.
struct DeviceAllocation
{
    PoolEntry* poolEntry = nullptr;
    VT01Device* device = nullptr;
    bool temporary = false;
};

// One piece of work handed to a board.
struct JobDescriptor
{
    PoolEntry* poolEntry = nullptr;
    std::unique_ptr<DeviceJob> job;
    IDevice* device = nullptr;

    // Destroys the job and clears the references.
    void release()
    {
        job.reset();
        poolEntry = nullptr;
        device = nullptr;
    }
};
