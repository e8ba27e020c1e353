// StratumJob: one mining job as a pool sent it, the record the pool layer hands to the miner core.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "vlib/astring.h"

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
    // The share difficulty; a pool that re-sends this job after a new difficulty changes it meanwhile.
    std::atomic<double> difficulty{0};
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
    uint64_t connection = 0; // the number of the pool connection (session) that sent it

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
