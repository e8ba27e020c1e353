// The miner core's object, its lists, the callers' entries and the allocation of boards to pools.
#include "mining/miningmanager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "config/conf.h"
#include "config/logcategories.h"
#include "devices/devicemanager.h"
#include "devices/vt01device.h"
#include "mining/workbuilder.h"
#include "pools/istratum.h"
#include "utils/algotable.h"
#include "utils/format.h"
#include "vlib/diag.h"
#include "vlib/eventloop.h"
#include "vlib/logging.h"

namespace {

template <typename T> std::vector<T> copyOf(std::mutex& lock, const std::deque<T>& list)
{
    std::lock_guard<std::mutex> guard(lock);
    return {list.begin(), list.end()};
}

// The algorithm of an image file name: its first two characters read as a hex id.
AString imageAlgorithm(const AString& file)
{
    AString prefix = file.substr(0, 2);
    char* end = nullptr;
    long id = std::strtol(prefix.c_str(), &end, 16);
    if (prefix.empty() || *end != '\0')
        id = 0;
    const char* name = algoName(int(id));
    return name ? AString(name) : prefix;
}

// The pool manager's connections are shared-owned; a pool owned otherwise (a test's) is held without
// ownership, and its owner keeps it alive.
std::shared_ptr<IStratum> holdPool(IStratum* pool)
{
    if (std::shared_ptr<IStratum> owned = pool->weak_from_this().lock())
        return owned;
    return std::shared_ptr<IStratum>(std::shared_ptr<IStratum>(), pool);
}

} // namespace

MininngManager::MininngManager(std::unique_ptr<IMinerServices> services) : _services(std::move(services)) {}

MininngManager::~MininngManager()
{
    // The entries' pool connections may end with the lists below and tell the sink of it: this core is
    // no sink by then.
    IJobSink* self = this;
    jobSinkInstance.compare_exchange_strong(self, nullptr);
}

void MininngManager::addDevice(const std::shared_ptr<VT01Device>& board)
{
    if (!board)
        return;
    logMm(fmt::format("MM: New device {}", printableText(board->serial())));
    std::lock_guard<std::mutex> guard(_minersLock);
    if (std::find(_miners.begin(), _miners.end(), board) == _miners.end())
        _miners.push_back(board);
}

void MininngManager::onNewJob(IStratum* pool, std::shared_ptr<StratumJob> job)
{
    if (!pool || !job)
        return;
    std::shared_ptr<PoolEntry> entry;
    {
        std::lock_guard<std::mutex> guard(_stratumsLock);
        for (const auto& e : _stratums)
            if (e->stratum.get() == pool)
                entry = e;
        if (!entry) {
            entry = std::make_shared<PoolEntry>();
            entry->stratum = holdPool(pool);
            _stratums.push_back(entry);
        }
    }
    std::shared_ptr<StratumJob> old = entry->replaceJob(job);
    entry->newJob = true;
    // The boards get the job on the next pass, which need not wait out the loop's pause.
    EventLoop::wake();
    logDebug("New job {} received for {}", printableText(job->jobId), printableText(pool->symbol()));
    // The same record delivered twice stays current; only a replaced job is retired.
    if (old != job)
        retire(std::move(old));
}

void MininngManager::onSessionEnded(IStratum* pool)
{
    if (std::shared_ptr<PoolEntry> entry = findPoolEntry(pool))
        retire(entry->replaceJob(nullptr));
}

void MininngManager::retire(std::shared_ptr<StratumJob> job)
{
    if (!job)
        return;
    job->retireTime = uint32_t(_services->monotonicSeconds());
    job->retired = true;
    std::lock_guard<std::mutex> guard(_retiredLock);
    _retiredJobs.push_back(std::move(job));
}

void MininngManager::onShareResult(IStratum* pool, int shareId, bool accepted)
{
    endShare(pool, shareId, accepted, accepted ? &IDevice::sharesAccepted : &IDevice::sharesRejected);
}

void MininngManager::onShareDropped(IStratum* pool, int shareId)
{
    endShare(pool, shareId, false, &IDevice::sharesDropped);
}

void MininngManager::awaitVerdict(const IStratum* pool, int shareId, const JobDescriptor& d, uint64_t hashes)
{
    std::lock_guard<std::mutex> guard(_waitingLock);
    if (_waitingShares.size() >= maxWaitingShares)
        _waitingShares.pop_front();
    _waitingShares.push_back({pool, shareId, d.device, d.job, hashes});
}

void MininngManager::endShare(IStratum* pool, int shareId, bool accepted,
                              std::atomic<uint64_t> IDevice::*count)
{
    if (!pool)
        return;
    WaitingShare share;
    {
        // Verdicts come mostly in order: the share is near the front. Share ids repeat after some
        // 16000 shares; the oldest share waiting under an id is the one the pool answers first.
        std::lock_guard<std::mutex> guard(_waitingLock);
        auto it = std::find_if(_waitingShares.begin(), _waitingShares.end(), [&](const WaitingShare& w) {
            return w.pool == pool && w.shareId == shareId;
        });
        if (it == _waitingShares.end())
            return;
        share = std::move(*it);
        _waitingShares.erase(it);
    }
    if (std::shared_ptr<DeviceJob> job = share.job.lock()) {
        job->accepted = accepted;
        job->answered = true;
    }
    if (share.board) {
        if (accepted)
            share.board->noteAccepted(share.hashes);
        else if (count == &IDevice::sharesRejected)
            share.board->noteRejected();
        ++((*share.board).*count);
        if (count != &IDevice::sharesDropped)
            noteVerdict(share.board->serial(), PoolVerdicts{pool->symbol(), pool->listedAddress(),
                                                            pool->isAlien(), accepted, !accepted});
    }
}

void MininngManager::noteVerdict(const std::string& serial, const PoolVerdicts& verdict)
{
    std::lock_guard<std::mutex> guard(_verdictsLock);
    std::vector<PoolVerdicts>& pools = _verdicts[serial];
    auto it = std::find_if(pools.begin(), pools.end(), [&](const PoolVerdicts& p) {
        return p.coin == verdict.coin && p.pool == verdict.pool && p.alien == verdict.alien;
    });
    if (it == pools.end())
        it = pools.insert(pools.end(), PoolVerdicts{verdict.coin, verdict.pool, verdict.alien, 0, 0});
    it->accepted += verdict.accepted;
    it->rejected += verdict.rejected;
}

std::vector<PoolVerdicts> MininngManager::verdictsByPool(const AString& serial) const
{
    std::lock_guard<std::mutex> guard(_verdictsLock);
    auto it = _verdicts.find(std::string(serial));
    return it != _verdicts.end() ? it->second : std::vector<PoolVerdicts>();
}

bool MininngManager::isPoolInUse(const IStratum* pool) const
{
    std::lock_guard<std::mutex> guard(_allocationLock);
    return std::any_of(_deviceAllocation.begin(), _deviceAllocation.end(), [&](const DeviceAllocation& a) {
        return a.poolEntry && a.poolEntry->stratum.get() == pool;
    });
}

void MininngManager::onFirmwareStatus(const AString& file, FwStatus status)
{
    if (status != FwStatus::Verified)
        return;
    // Boards are reset and reprogrammed by the cycle, on the thread that polls and feeds them.
    std::lock_guard<std::mutex> guard(_firmwareLock);
    _newImageAlgos.push_back(imageAlgorithm(file));
}

// Runs on the cycle: every board whose slot 0 runs an algorithm that got a new image forgets its
// configuration, is queued for programming mode and loses its allocation; the allocation walk then has it
// programmed with the newest image.
void MininngManager::applyFirmwareChanges()
{
    std::vector<AString> algos;
    {
        std::lock_guard<std::mutex> guard(_firmwareLock);
        algos.swap(_newImageAlgos);
    }
    for (const AString& algo : algos) {
        for (const auto& board : DeviceManager::devices()) {
            const char* name = board->algoName(0);
            if (algo != (name ? name : ""))
                continue;
            if (Conf::instance()->getBool("logdevice"))
                logDebug("[{}] Reset. Reason: New version of {} became available",
                         printableText(board->serial()), algo);
            board->invalidate();
            _services->requestProgramMode(board);
            deallocate(board.get());
        }
    }
}

bool MininngManager::allocate(const std::shared_ptr<VT01Device>& board,
                              const std::shared_ptr<PoolEntry>& entry, bool temporary)
{
    if (!board || !entry || !entry->stratum)
        return false;
    {
        std::lock_guard<std::mutex> guard(_allocationLock);
        _deviceAllocation.push_back({entry, board, temporary});
    }
    const AString& algo = entry->stratum->algorithm();
    if (needsImage(*board, algo)) {
        const char* current = board->algoName(0);
        logDevice(fmt::format("Programming {}: cores: {}; algo: {}", printableText(board->serial()),
                              board->algoCount(), current ? current : ""));
        _services->enqueueProgramming(board, algo);
        return true;
    }
    // The board runs the pool's algorithm: a request queued for another pool (a lending that ended
    // before its programming began) would load an image only to have this one loaded back.
    _services->withdrawProgramming(board);
    if (auto job = makeJobDescriptor(board))
        board->sendWork(0, job);
    return true;
}

void MininngManager::deallocate(const IDevice* board)
{
    std::vector<DeviceAllocation> gone; // freed outside the lock
    std::lock_guard<std::mutex> guard(_allocationLock);
    for (auto it = _deviceAllocation.begin(); it != _deviceAllocation.end();) {
        if (it->device.get() == board) {
            gone.push_back(std::move(*it));
            it = _deviceAllocation.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<DeviceJob> MininngManager::makeJobDescriptor(const std::shared_ptr<VT01Device>& board)
{
    if (!board)
        return nullptr;
    std::optional<DeviceAllocation> allocation = findAllocation(board.get());
    if (!allocation)
        return nullptr;
    return buildDescriptor(*allocation, allocation->poolEntry ? allocation->poolEntry->job() : nullptr);
}

// The work of one allocation from one pool job; the descriptor is listed before the caller sends it.
std::shared_ptr<DeviceJob> MininngManager::buildDescriptor(const DeviceAllocation& allocation,
                                                           const std::shared_ptr<StratumJob>& job)
{
    const auto& entry = allocation.poolEntry;
    // Work comes only from a job of the pool's current session: a job the entry still holds from
    // an earlier one carries ids and an extranonce that mean something else (or nothing) now.
    if (!entry || !entry->stratum || !entry->stratum->hasValidJob() || !job ||
        job->connection != entry->stratum->connectionNumber()) {
        logMm("No job for allocated device");
        return nullptr;
    }
    if (isRefused(job))
        return nullptr;
    std::unique_ptr<WorkUnit> work = buildWork(*job);
    if (!work) {
        refuse(job);
        logWarning("No work for {}: job {} of {} does not fit the board format",
                   printableText(allocation.device->serial()), printableText(job->jobId),
                   printableText(entry->stratum->symbol()));
        return nullptr;
    }
    auto deviceJob = std::make_shared<DeviceJob>();
    deviceJob->jobId = work->jobId;
    deviceJob->sessionId = work->sessionId;
    deviceJob->connection = work->connection;
    deviceJob->difficulty = work->difficulty;
    std::copy(std::begin(work->words), std::end(work->words), deviceJob->words);
    deviceJob->payloadLength = work->payloadLength;
    deviceJob->payload = ByteArray(work->payload, work->payloadLength);
    deviceJob->extranonce2 = work->extranonce2;
    deviceJob->ntime = parseNtime(work->ntime);
    deviceJob->header = work->deviceHeader;
    auto descriptor = std::make_shared<JobDescriptor>();
    descriptor->poolEntry = entry;
    descriptor->job = deviceJob;
    descriptor->device = allocation.device;
    std::lock_guard<std::mutex> guard(_dispatchedLock);
    _dispatchedJobs.push_back(std::move(descriptor));
    return deviceJob;
}

// A pool job the work builder refused is not built again: one line per job, not one per cycle.
bool MininngManager::isRefused(const std::shared_ptr<StratumJob>& job)
{
    std::erase_if(_refusedJobs, [](const auto& w) { return w.expired(); });
    return std::any_of(_refusedJobs.begin(), _refusedJobs.end(),
                       [&](const auto& w) { return !w.owner_before(job) && !job.owner_before(w); });
}

void MininngManager::refuse(const std::shared_ptr<StratumJob>& job)
{
    _refusedJobs.push_back(job);
}

bool MininngManager::isDescriptorDone(const JobDescriptor& d) const
{
    if (!d.job || !d.device || !d.poolEntry)
        return true;
    // A job a board slot still holds stays, answered or not: the board is made to drop it by the
    // submit loop's stall rule first.
    bool onBoard = d.device->currentJob(0) == d.job;
    if (!d.job->submitted)
        return !onBoard;
    bool over = d.job->answered || _services->monotonicSeconds() - d.job->submitTime > 120;
    return over && !onBoard;
}

std::optional<DeviceAllocation> MininngManager::findAllocation(const IDevice* board) const
{
    if (!board)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(_allocationLock);
    for (const auto& a : _deviceAllocation)
        if (a.device.get() == board)
            return a;
    return std::nullopt;
}

bool MininngManager::isAllocated(const IDevice* board) const
{
    return findAllocation(board).has_value();
}

bool MininngManager::isTemporary(const IDevice* board) const
{
    auto a = findAllocation(board);
    return a && a->temporary;
}

std::shared_ptr<PoolEntry> MininngManager::findPoolEntry(const IStratum* pool) const
{
    if (!pool)
        return nullptr;
    std::lock_guard<std::mutex> guard(_stratumsLock);
    for (const auto& e : _stratums)
        if (e->stratum.get() == pool)
            return e;
    return nullptr;
}

MininngManager::Sizes MininngManager::sizes() const
{
    Sizes s{};
    {
        std::lock_guard<std::mutex> guard(_minersLock);
        s.miners = _miners.size();
    }
    {
        std::lock_guard<std::mutex> guard(_stratumsLock);
        s.stratums = _stratums.size();
    }
    {
        std::lock_guard<std::mutex> guard(_dispatchedLock);
        s.dispatched = _dispatchedJobs.size();
    }
    {
        std::lock_guard<std::mutex> guard(_allocationLock);
        s.allocations = _deviceAllocation.size();
    }
    {
        std::lock_guard<std::mutex> guard(_retiredLock);
        s.retired = _retiredJobs.size();
    }
    return s;
}

std::vector<std::shared_ptr<VT01Device>> MininngManager::miners() const
{
    return copyOf(_minersLock, _miners);
}

std::vector<std::shared_ptr<JobDescriptor>> MininngManager::dispatchedJobs() const
{
    return copyOf(_dispatchedLock, _dispatchedJobs);
}

std::vector<std::shared_ptr<PoolEntry>> MininngManager::copyOfStratums() const
{
    return copyOf(_stratumsLock, _stratums);
}
