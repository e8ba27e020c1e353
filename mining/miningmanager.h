// MininngManager: the miner core. It knows every board and every pool that delivered work, decides
// which board works for which pool, hands out work, collects results and submits shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/devicesink.h"
#include "devices/firmware.h"
#include "mining/miningmanagerservices.h"
#include "mining/records.h"
#include "pools/jobsink.h"
#include "vlib/eventloop.h"

class IDevice;

// The next share id from the counter: 45, 46, ... 16428, then 44 and 45 again; no id is below 44,
// so pool answers with the ids of its own requests are never taken for shares.
int nextShareId(uint32_t& counter);

// Threads: the main thread (addDevice, printDevices), the "evloop" thread (run and all it calls),
// the pool threads (onNewJob, onSessionEnded, onShareResult), the "firmware" thread
// (onFirmwareStatus) and the API workers (findAllocation, poolSymbolOf). Boards are changed (polled,
// sent work, reset, invalidated) on the "evloop" thread only; other threads ask for it.
class MininngManager : public IEventLoopRunnable,
                       public IFirmwareListener,
                       public IDeviceSink,
                       public IJobSink
{
public:
    explicit MininngManager(std::unique_ptr<IMinerServices> services);
    ~MininngManager() override;
    MininngManager(const MininngManager&) = delete;
    MininngManager& operator=(const MininngManager&) = delete;

    // The process-wide miner core, made on the first call with the program's services; it installs
    // itself as the device manager's board sink, the pools' job sink and a firmware listener.
    static MininngManager* instance();

    // A new board; listed once however often it is handed over.
    void addDevice(const std::shared_ptr<VT01Device>& board) override;
    // The pool's new current job; the previous one is retired (kept 3 s for work being built from it).
    // The same job delivered again only marks new work.
    void onNewJob(IStratum* pool, std::shared_ptr<StratumJob> job) override;
    // The pool's session ended: its entry's job is retired, so the pool has no work for the cycle's
    // allocation until its next session's job arrives.
    void onSessionEnded(IStratum* pool) override;
    // The verdict on the oldest share still waiting that was submitted to that pool under the share id:
    // counted on the board that found it, and its job marked answered while the job is still held.
    void onShareResult(IStratum* pool, int shareId, bool accepted) override;
    void onShareDropped(IStratum* pool, int shareId) override;
    // A board is allocated to the pool.
    bool isPoolInUse(const IStratum* pool) const override;
    // A verified image: boards running its algorithm are reprogrammed, on the next cycle.
    void onFirmwareStatus(const AString& file, FwStatus status) override;

    // One cycle: status line, polling, submissions, dispatch, clean-up, allocation, retired jobs, and
    // the boards' time with work.
    void run() override;

    // Allocates the board to the entry and programs it, or sends it work (and withdraws a programming
    // request still queued for another pool); false without board, entry or pool connection.
    bool allocate(const std::shared_ptr<VT01Device>& board, const std::shared_ptr<PoolEntry>& entry,
                  bool temporary);
    // Removes every allocation of the board.
    void deallocate(const IDevice* board);
    // Builds one unit of work for the board from its allocation's pool job and lists it as
    // dispatched; null when there is no allocation or usable job.
    std::shared_ptr<DeviceJob> makeJobDescriptor(const std::shared_ptr<VT01Device>& board);
    // The clean-up rule: true when the descriptor's work is finished and may go.
    bool isDescriptorDone(const JobDescriptor& descriptor) const;

    // The board's allocation as a copy; none when unallocated.
    std::optional<DeviceAllocation> findAllocation(const IDevice* board) const;
    bool isAllocated(const IDevice* board) const;
    bool isTemporary(const IDevice* board) const;
    std::shared_ptr<PoolEntry> findPoolEntry(const IStratum* pool) const;

    // The cycle's allocation walk alone: boards to the best pool, lent to the fallback pool while
    // the best has no work, back when it has; offline boards lose their allocation.
    void allocateBoards();
    // Queues again every allocated open board that needs an image for its pool and is not waiting
    // for the programmer (it came back without its image, its programming failed, or it read back
    // another algorithm); a board that keeps failing waits twice as long before each further try,
    // until it leaves.
    void retryProgramming();

    // The per-board report of key "s"; logged at debug level and returned.
    AString printDevices() const;
    // The pools' verdicts on the shares of the board with this serial since start, one entry per pool
    // that answered one, in the order of their first verdicts. Any thread.
    std::vector<PoolVerdicts> verdictsByPool(const AString& serial) const;
    // The coin symbol of the pool the board works for; empty when none.
    AString poolSymbolOf(const IDevice* board) const;
    // Nothing is cached: always 0.
    uint64_t purgeCache() const { return 0; }
    // The list sizes at debug level.
    void diagPrint() const;

    struct Sizes
    {
        size_t miners, stratums, dispatched, allocations, retired;
    };
    Sizes sizes() const;
    // Copies of the lists, in order.
    std::vector<std::shared_ptr<VT01Device>> miners() const;
    std::vector<std::shared_ptr<JobDescriptor>> dispatchedJobs() const;

private:
    void logStatus();
    void applyFirmwareChanges();
    void pollBoards(const std::vector<std::shared_ptr<VT01Device>>& boards);
    void submitLoop();
    // What the submit loop makes of a descriptor: it stays, it is finished and goes, or its job is
    // finished but its board still works on it.
    enum class Verdict
    {
        Stays,
        Done,
        Stalled
    };
    Verdict examine(JobDescriptor& d, int64_t now);
    // Submits the job's new result, or counts it as dropped when the pool has no session.
    void submitOrDrop(JobDescriptor& d, int64_t now);
    // The last submit loop found the job finished on the board that still works on it.
    bool isStalled(const std::shared_ptr<DeviceJob>& job) const;
    void submit(JobDescriptor& d, int64_t now);
    void dispatch();
    void cleanUp();
    // Drops the entries of pools the pool manager dropped once no board or work refers to them.
    void forgetDroppedPools();
    // Ends the share waiting under shareId at pool: counts it on its board's counter (a verdict also
    // under the pool, verdictsByPool) and marks its job answered (accepted or not).
    void endShare(IStratum* pool, int shareId, bool accepted, std::atomic<uint64_t> IDevice::*count);
    // Adds one verdict (accepted or rejected 1) to the board's counts at its pool.
    void noteVerdict(const std::string& serial, const PoolVerdicts& verdict);
    // Notes a share about to be written to pool, so that its verdict finds the board that found it and,
    // accepted, adds the hashes it stands for to the board's.
    void awaitVerdict(const IStratum* pool, int shareId, const JobDescriptor& d, uint64_t hashes);
    void freeRetiredJobs();
    // Tells each board whether it holds work from a pool now: open, given to a pool that is connected
    // and has a job, running that pool's algorithm, with work in its slot. Its rates count that time only.
    void noteHeldWork();
    std::shared_ptr<DeviceJob> buildDescriptor(const DeviceAllocation& allocation,
                                               const std::shared_ptr<StratumJob>& job);
    // Moves a job its entry no longer holds to the retired list, where it is kept 3 s.
    void retire(std::shared_ptr<StratumJob> job);
    bool isRefused(const std::shared_ptr<StratumJob>& job);
    void refuse(const std::shared_ptr<StratumJob>& job);
    std::vector<std::shared_ptr<PoolEntry>> copyOfStratums() const;
    void removeDescriptors(const std::vector<std::shared_ptr<JobDescriptor>>& done);

    std::unique_ptr<IMinerServices> _services;

    // Lock order: none. Each mutex below guards its own list; no operation takes one while holding
    // another, and none is held across a call into a board, a pool, the pool manager, the programmer,
    // the work builder or the logger. Walks that make such calls run on a copy of the list; records
    // are shared pointers, so a copy keeps what it names alive. A PoolEntry's job lock is a leaf.
    mutable std::mutex _minersLock;
    std::deque<std::shared_ptr<VT01Device>> _miners;
    mutable std::mutex _stratumsLock;
    std::deque<std::shared_ptr<PoolEntry>> _stratums;
    mutable std::mutex _dispatchedLock; // also guards each listed DeviceJob's shareId
    std::deque<std::shared_ptr<JobDescriptor>> _dispatchedJobs;
    mutable std::mutex _allocationLock;
    std::deque<DeviceAllocation> _deviceAllocation;
    // Shares written and waiting for their verdict, oldest first. Kept apart from the work they came from:
    // a job that stays on its board carries several shares at once, and a verdict may come after its
    // work was replaced and let go.
    struct WaitingShare
    {
        const IStratum* pool = nullptr;
        int shareId = 0;
        std::shared_ptr<VT01Device> board;
        std::weak_ptr<DeviceJob> job;
        uint64_t hashes = 0; // what the share stands for once accepted
    };
    // Beyond this many the oldest is forgotten: a pool that neither answers nor ends its session holds
    // no more memory than this (its verdicts, should they ever come, count on no board).
    static constexpr size_t maxWaitingShares = 65536;
    mutable std::mutex _waitingLock;
    std::deque<WaitingShare> _waitingShares;
    // Each board's verdicts by pool, under its serial: a board opened anew counts on.
    mutable std::mutex _verdictsLock;
    std::map<std::string, std::vector<PoolVerdicts>> _verdicts;
    mutable std::mutex _retiredLock;
    std::deque<std::shared_ptr<StratumJob>> _retiredJobs;
    mutable std::mutex _firmwareLock;
    std::vector<AString> _newImageAlgos; // algorithms with a new image, applied by the next cycle

    // "evloop" thread only.
    int64_t _lastStatusTime = 0; // monotonic seconds; 0 = never
    uint32_t _shareCounter = 0;
    std::vector<std::weak_ptr<StratumJob>> _refusedJobs; // pool jobs the work builder refused
    // Finished jobs the last submit loop found still on their boards; the dispatch replaces them.
    std::vector<std::shared_ptr<DeviceJob>> _stalledJobs;
    struct Retry
    {
        int64_t at = 0;    // monotonic second of the next try
        int64_t pause = 0; // seconds before the try after it
    };
    std::map<const VT01Device*, Retry> _retries; // boards whose programming is retried
};
