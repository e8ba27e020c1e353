// The miner core's run cycle: every 100 ms on the "evloop" thread it polls the boards, submits what
// they found, hands out new work, cleans up finished work, assigns boards to pools and frees replaced
// pool jobs.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "config/conf.h"
#include "config/logcategories.h"
#include "config/maker.h"
#include "devices/devicemanager.h"
#include "devices/vt01device.h"
#include "mining/miningmanager.h"
#include "mining/sharescore.h"
#include "pools/istratum.h"
#include "utils/algotable.h"
#include "utils/format.h"
#include "vlib/logging.h"

namespace {

constexpr int64_t STATUS_PERIOD = 120;    // seconds between status lines
constexpr int64_t FINISHED_AFTER = 30;    // a submitted job older than this counts as finished
constexpr uint32_t RETIRED_KEEP = 2;      // a retired pool job goes when older than this
constexpr uint32_t NO_NONCE = 0xFFFFFFFF; // work abandoned, or a result that failed the board's check
constexpr uint32_t SHARE_ID_WRAP = 0x4000;
constexpr const char* CURRENT_BIOS = "0.0.4.14";
constexpr int64_t RETRY_FIRST_PAUSE = 10; // seconds after the first retry of a board's programming
constexpr int64_t RETRY_LONGEST_PAUSE = 600;

uint16_t versionWordOf(const std::shared_ptr<VT01Device>& board)
{
    return board ? board->versionWord() : 0;
}

} // namespace

void MininngManager::run()
{
    try {
        applyFirmwareChanges();
        logStatus();
        pollBoards(miners());
        submitLoop();
        dispatch();
        cleanUp();
        allocateBoards();
        retryProgramming();
        freeRetiredJobs();
        noteHeldWork();
    } catch (const std::exception& e) {
        logError("MininngManager::run {}", e.what());
    }
}

void MininngManager::logStatus()
{
    int64_t now = _services->monotonicSeconds();
    if (!conf().getBool("logdevice") || (_lastStatusTime != 0 && now - _lastStatusTime < STATUS_PERIOD))
        return;
    auto boards = miners();
    int online = 0, working = 0, allocated = 0, available = 0;
    for (const auto& b : boards) {
        online += b->isOpen();
        working += b->isBusy(0);
        allocated += isAllocated(b.get());
        available += b->hasAlgo(0);
    }
    logDevice(fmt::format("Devices: {}; online: {}; working {}; allocated {}; avail {}", boards.size(),
                          online, working, allocated, available));
    bool outdated = std::any_of(boards.begin(), boards.end(), [](const auto& b) {
        return AString(b->biosVersion()).compare(0, 8, CURRENT_BIOS) != 0;
    });
    if (outdated) {
        logWarning("One or more of your miners have an outdated BIOS");
        logWarning("Please visit https://{}/kb/vt01-bios-update for more info", makerDomain);
    }
    _lastStatusTime = now;
}

void MininngManager::pollBoards(const std::vector<std::shared_ptr<VT01Device>>& boards)
{
    for (const auto& b : boards)
        if (b->hasAlgo(0))
            b->poll();
}

void MininngManager::submitLoop()
{
    int64_t now = _services->monotonicSeconds();
    std::vector<std::shared_ptr<JobDescriptor>> done;
    std::vector<std::shared_ptr<DeviceJob>> stalled;
    for (const auto& d : dispatchedJobs()) {
        Verdict v = examine(*d, now);
        if (v == Verdict::Done)
            done.push_back(d);
        else if (v == Verdict::Stalled)
            stalled.push_back(d->job);
    }
    removeDescriptors(done);
    _stalledJobs.swap(stalled);
}

MininngManager::Verdict MininngManager::examine(JobDescriptor& d, int64_t now)
{
    if (!d.job || !d.poolEntry || !d.poolEntry->stratum || !d.device) {
        if (conf().getBool("deepdebug"))
            logError("MM submit loop: invalid job descriptor");
        return Verdict::Done;
    }
    // The result the poll brought is dealt with first: finished or not, the job may end below.
    submitOrDrop(d, now);
    DeviceJob& job = *d.job;
    const auto& board = d.device;
    bool finished = job.answered || job.replaced || (job.submitted && now - job.submitTime > FINISHED_AFTER);
    if (!finished)
        return Verdict::Stays;
    bool recent = job.submitTime != 0 && now - job.submitTime <= FINISHED_AFTER;
    if ((!job.replaced && staysWhenFinished(d.poolEntry->stratum->algorithm(), versionWordOf(board))) ||
        recent)
        return Verdict::Stays;
    if (board->currentJob(0) != d.job)
        return Verdict::Done;
    // The board still holds finished work: it stalled. The dispatch gives it new work in its place;
    // until then it keeps the job, so what it still finds is sent or counted. Told once a job.
    if (!isStalled(d.job)) {
        if (conf().getBool("deepdebug"))
            logWarning("MM: mining job stalled at device {}. Postponing job {}/{} deletion.",
                       printableText(board->serial()), printableText(job.jobId), job.extranonce2);
        const char* slotAlgo = board->algoName(0);
        logDebug("Offending dev: {}; algo: {}; v:{:x}:{:x}", printableText(board->serial()),
                 slotAlgo ? slotAlgo : "", board->versionWord() >> 8, board->versionWord() & 0xFF);
    }
    return Verdict::Stalled;
}

void MininngManager::submitOrDrop(JobDescriptor& d, int64_t now)
{
    DeviceJob& job = *d.job;
    IStratum* pool = d.poolEntry->stratum.get();
    if (job.resultTime <= 0 || job.nonce == job.lastSubmittedNonce)
        return;
    if (job.nonce == NO_NONCE) {
        job.replaced = true;
        return;
    }
    if (!pool->isConnected()) {
        pool->dropShares(ShareDrop::NotConnected);
        ++d.device->sharesDropped;
        job.lastSubmittedNonce = job.nonce; // counted once, however often the job is looked at again
        job.replaced = true;
        return;
    }
    submit(d, now);
}

bool MininngManager::isStalled(const std::shared_ptr<DeviceJob>& job) const
{
    return job && std::find(_stalledJobs.begin(), _stalledJobs.end(), job) != _stalledJobs.end();
}

int nextShareId(uint32_t& counter)
{
    uint32_t c = counter;
    if (c + 1 > SHARE_ID_WRAP) {
        counter = 0;
        return 44;
    }
    counter = c + 1;
    return int(c + 45);
}

void MininngManager::submit(JobDescriptor& d, int64_t now)
{
    DeviceJob& job = *d.job;
    IStratum* pool = d.poolEntry->stratum.get();
    const auto& board = d.device;
    {
        // The pool thread matches answers by share id under this lock.
        std::lock_guard<std::mutex> guard(_dispatchedLock);
        job.shareId = nextShareId(_shareCounter);
    }
    // The share carries the hashes its own target stands for from here on, whatever the board or the
    // pool mines when its verdict comes. Noted before the write: the answer may come before submit returns.
    const uint64_t hashes = shareHashes(pool->algorithm(), job.difficulty);
    awaitVerdict(pool, job.shareId, d, hashes);
    pool->submit(&job);
    job.submitTime = now;
    job.submitted = true;
    job.lastSubmittedNonce = job.nonce;

    const AString& algo = pool->algorithm();
    // The share was found against the target of its work, and the pool judges it at that difficulty,
    // whatever the pool has set since.
    double poolDifficulty = recordedPoolDifficulty(algo, job.difficulty);
    double score = shareDifficulty(algo, job, poolDifficulty);
    vlog("", "{} found solution with diff of {}/{}", printableText(board->serial()), exactNumber(score),
         exactNumber(poolDifficulty));
    board->noteFound(hashes);
    board->report();
    if (staysAfterSubmission(algo, versionWordOf(board))) {
        if (conf().getBool("deepdebug") && conf().getBool("logdevice"))
            logDebug("{} is on flex-hashrate. Wait-lists updated", printableText(board->serial()));
        job.resultTime = 0;
        job.submitted = false;
    }
}

void MininngManager::dispatch()
{
    // Each entry's new-job flag is read and lowered in one step, before its boards are served: a job
    // that arrives while this runs raises it again for the next cycle.
    std::unordered_map<const PoolEntry*, bool> newJob;
    for (const auto& e : copyOfStratums())
        newJob[e.get()] = e->newJob.exchange(false);

    std::vector<DeviceAllocation> allocations;
    {
        std::lock_guard<std::mutex> guard(_allocationLock);
        allocations.assign(_deviceAllocation.begin(), _deviceAllocation.end());
    }
    for (const DeviceAllocation& a : allocations) {
        const auto& board = a.device;
        if (!a.poolEntry || !a.poolEntry->stratum) {
            logDevice(fmt::format("not sending to {} wrong stratum", printableText(board->serial())));
            continue;
        }
        IStratum* pool = a.poolEntry->stratum.get();
        int slot = std::max(board->algoIndex(pool->algorithm()), 0);
        if (!board->hasAlgo(slot) || board->notConfigured() || !pool->hasValidJob())
            continue;
        // A busy board gets new work when its pool has a new job, or when its job stalled.
        if (board->isBusy(slot) && !newJob[a.poolEntry.get()] && !isStalled(board->currentJob(slot)))
            continue;
        std::shared_ptr<StratumJob> source = a.poolEntry->job();
        if (!source)
            continue;
        std::shared_ptr<DeviceJob> work = buildDescriptor(a, source);
        // A job retired while its work was built is not sent; the clean-up drops the descriptor.
        if (!work || source->retired)
            continue;
        board->sendWork(slot, work);
    }
}

void MininngManager::cleanUp()
{
    std::vector<std::shared_ptr<JobDescriptor>> done;
    for (const auto& d : dispatchedJobs())
        if (isDescriptorDone(*d))
            done.push_back(d);
    removeDescriptors(done);
    forgetDroppedPools();
}

void MininngManager::forgetDroppedPools()
{
    std::vector<std::shared_ptr<PoolEntry>> gone;
    {
        std::lock_guard<std::mutex> guard(_stratumsLock);
        for (auto it = _stratums.begin(); it != _stratums.end();) {
            // Only this list holds the entry, and only the entry holds the pool: no board, no work and
            // no pool manager knows the pool any more.
            if (it->use_count() == 1 && (*it)->stratum.use_count() == 1) {
                gone.push_back(std::move(*it));
                it = _stratums.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (gone.empty())
        return;
    std::vector<const IStratum*> pools;
    for (const auto& e : gone)
        pools.push_back(e->stratum.get());
    gone.clear(); // the pools end here, outside the lock, and settle their waiting shares as they go
    // Whatever still waits for a pool that is gone never gets its verdict; a later pool at the same
    // address must not take its answers for these.
    std::lock_guard<std::mutex> guard(_waitingLock);
    std::erase_if(_waitingShares, [&](const WaitingShare& w) {
        return std::find(pools.begin(), pools.end(), w.pool) != pools.end();
    });
}

void MininngManager::removeDescriptors(const std::vector<std::shared_ptr<JobDescriptor>>& done)
{
    if (done.empty())
        return;
    std::vector<std::shared_ptr<JobDescriptor>> gone; // freed outside the lock
    std::lock_guard<std::mutex> guard(_dispatchedLock);
    for (auto it = _dispatchedJobs.begin(); it != _dispatchedJobs.end();) {
        if (std::find(done.begin(), done.end(), *it) != done.end()) {
            gone.push_back(std::move(*it));
            it = _dispatchedJobs.erase(it);
        } else {
            ++it;
        }
    }
}

void MininngManager::allocateBoards()
{
    // The switched flag is read and lowered in one step, so a switch made during the walk is seen by
    // the next cycle instead of being lowered unseen.
    bool switched = _services->takeSwitched();
    bool backLogged = false, lentLogged = false;
    for (const auto& board : miners()) {
        if (!board->isOpen()) {
            deallocate(board.get());
            continue;
        }
        if (switched)
            deallocate(board.get());
        std::optional<DeviceAllocation> a = findAllocation(board.get());
        if (a && !a->temporary && a->poolEntry && a->poolEntry->job() && a->poolEntry->stratum->isConnected())
            continue;
        std::shared_ptr<IStratum> main = _services->bestPool();
        std::shared_ptr<PoolEntry> mainEntry = findPoolEntry(main.get());
        if (main && mainEntry && main->isConnected() && main->hasValidJob()) {
            if (a && a->temporary) {
                deallocate(board.get());
                if (!backLogged)
                    vlog("", "[MM] Switching miners back to {}", printableText(main->symbol()));
                backLogged = true;
            }
            if (!isAllocated(board.get()))
                allocate(board, mainEntry, false);
            continue;
        }
        std::shared_ptr<IStratum> fallback = _services->fallbackPool();
        std::shared_ptr<PoolEntry> fallbackEntry = findPoolEntry(fallback.get());
        if (!fallback || !fallbackEntry)
            continue;
        a = findAllocation(board.get());
        if (a && a->poolEntry && a->poolEntry->job() && a->poolEntry->stratum->isConnected() &&
            a->poolEntry->stratum->hasValidJob())
            continue;
        if (!lentLogged)
            vlog("", "[MM] Temporarily switching miners to {} while waiting for work from main pool",
                 printableText(fallback->symbol()));
        lentLogged = true;
        deallocate(board.get());
        allocate(board, fallbackEntry, true);
    }
}

void MininngManager::retryProgramming()
{
    int64_t now = _services->monotonicSeconds();
    for (const auto& board : miners()) {
        std::optional<DeviceAllocation> a = findAllocation(board.get());
        IStratum* pool = a && a->poolEntry ? a->poolEntry->stratum.get() : nullptr;
        bool wrongImage = pool && board->algoCount() != 0 && needsImage(*board, pool->algorithm());
        // A board that left starts again with the first pause when it comes back.
        if (!board->isOpen() || (board->algoCount() != 0 && !wrongImage)) {
            _retries.erase(board.get());
            continue;
        }
        if (!pool || _services->programmingPending(board))
            continue;
        Retry& r = _retries.try_emplace(board.get(), Retry{now, 0}).first->second;
        if (now < r.at)
            continue;
        r.pause = std::clamp(r.pause * 2, RETRY_FIRST_PAUSE, RETRY_LONGEST_PAUSE);
        r.at = now + r.pause;
        logDevice(wrongImage
                      ? fmt::format("Programming {} again: it runs {} instead of {}",
                                    printableText(board->serial()), printableText(slotAlgoText(*board)),
                                    printableText(pool->algorithm()))
                      : fmt::format("Programming {} again: it has no configured slot",
                                    printableText(board->serial())));
        _services->enqueueProgramming(board, pool->algorithm());
    }
}

void MininngManager::noteHeldWork()
{
    for (const auto& board : miners()) {
        const IStratum* pool = allocationPool(findAllocation(board.get()));
        board->noteWork(pool && pool->isConnected() && pool->hasValidJob() && board->isOpen() &&
                        !needsImage(*board, pool->algorithm()) && board->currentJob(0) != nullptr);
    }
}

void MininngManager::freeRetiredJobs()
{
    auto now = uint32_t(_services->monotonicSeconds());
    std::vector<std::shared_ptr<StratumJob>> gone; // freed outside the lock
    std::lock_guard<std::mutex> guard(_retiredLock);
    while (!_retiredJobs.empty() && uint32_t(now - _retiredJobs.front()->retireTime) > RETIRED_KEEP) {
        gone.push_back(std::move(_retiredJobs.front()));
        _retiredJobs.pop_front();
    }
}
