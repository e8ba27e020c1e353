/*
 * The base of a pool connection. It keeps the host list under its own lock, the texts and current
 * job as copies under the fields lock, and counters and flags as atomics, so any thread can read
 * them. Start and stop go one at a time through the lifecycle lock. A stop marks itself as joining
 * and lets go of the lock while it joins the connection thread; a start, or a second stop, waits
 * on joined_ until that join ends. dropShares counts shares that were not written and logs each
 * reason once per session, using a bit mask that sessionBegan clears. run throws, so a connection
 * must supply its own loop.
 */
#include "pools/istratum.h"

#include <ctime>
#include <stdexcept>

#include "utils/algotable.h"
#include "vlib/logging.h"

bool isKnownAlgorithm(const char* name)
{
    return name != nullptr && algoId(name) != -1;
}

IStratum::IStratum(const AString& algorithm, const AString& symbol, const AString& host, int32_t port,
                   bool alien)
    : algorithm_(algorithm.left(maxAlgorithmLength)), symbol_(symbol.left(maxSymbolLength)), alien_(alien)
{
    addHost(host, port);
}

IStratum::~IStratum()
{
    // Ends and joins any connection thread before the object is destroyed.
    IStratum::stop();
}

bool IStratum::hasHost(const AString& host, int32_t port) const
{
    if (host.empty() || port == 0)
        return false;
    std::lock_guard lock(hostMutex_);
    for (const PoolHost& h : hosts_)
        if (h.port == port && h.host == host)
            return true;
    return false;
}

bool IStratum::addHost(const AString& host, int32_t port)
{
    if (host.empty() || hasHost(host, port))
        return false;
    std::lock_guard lock(hostMutex_);
    if (hosts_.size() >= maxHosts)
        return false;
    hosts_.push_back({host, port});
    return true;
}

namespace {

AString hostText(const PoolHost& h)
{
    return h.host + ":" + std::to_string(h.port);
}

} // namespace

AString IStratum::currentHost() const
{
    std::lock_guard lock(hostMutex_);
    if (hosts_.empty())
        return "unknown";
    // nextHost may leave the index one past the end. In that case entry 0 is shown, which is the
    // entry nextHost wraps to. For example, with 3 hosts and index 3, host 0 is shown.
    return hostText(hosts_[hostIndex_ < hosts_.size() ? hostIndex_ : 0]);
}

AString IStratum::listedAddress() const
{
    std::lock_guard lock(hostMutex_);
    return hosts_.empty() ? AString("unknown") : hostText(hosts_.front());
}

void IStratum::dropShares(ShareDrop why, int count)
{
    if (count <= 0)
        return;
    // Every share is counted, even when its reason was already logged.
    droppedShares_ += count;
    const unsigned bit = 1u << unsigned(why);
    // fetch_or returns the earlier mask, so only the first drop of a reason in a session logs it.
    // For example, QueueFull sets bit 4.
    if ((loggedDrops_.fetch_or(bit) & bit) != 0)
        return;
    static constexpr const char* reasons[] = {
        "the pool is not connected",
        "the connection ended first",
        "the pool is not reading (write queue full)",
        "its job is stale",
        "no share form for this algorithm",
    };
    // The order of the texts follows the order of ShareDrop.
    const char* reason = reasons[size_t(why)];
    if (count == 1)
        logWarning("[{}] Share not written: {}", symbol_, reason);
    else
        logWarning("[{}] {} share(s) not written: {}", symbol_, count, reason);
}

size_t IStratum::hostCount() const
{
    std::lock_guard lock(hostMutex_);
    return hosts_.size();
}

PoolHost IStratum::nextHost()
{
    std::lock_guard lock(hostMutex_);
    if (hosts_.empty())
        return {};
    if (hostIndex_ >= hosts_.size())
        hostIndex_ = 0;
    // The index moves past the returned entry, and the wrap to 0 happens on the next call.
    return hosts_[hostIndex_++];
}

void IStratum::start()
{
    std::unique_lock lock(lifecycleMutex_);
    startThread(lock);
}

void IStratum::awaitNoJoin(std::unique_lock<std::mutex>& lock)
{
    // The predicate makes a spurious wake wait again.
    joined_.wait(lock, [this] { return !joining_; });
}

void IStratum::startThread(std::unique_lock<std::mutex>& lock)
{
    awaitNoJoin(lock);
    // A thread that ended, for example after threadFailed, is no longer running, so a new one is
    // started.
    if (thread_.running())
        return;
    // Cleared before the start so that the new loop does not see an earlier stop.
    stopRequested_ = false;
    thread_.start(
        "stratum", [this] { run(); }, [this] { threadFailed(); });
}

void IStratum::stop()
{
    std::unique_lock lock(lifecycleMutex_);
    joinThread(lock);
}

void IStratum::joinThread(std::unique_lock<std::mutex>& lock)
{
    awaitNoJoin(lock); // a second stop finds the thread gone
    // exists rather than running, so a thread that has ended but was never joined is still joined
    // here.
    if (!thread_.exists())
        return;
    // Set before interrupt, so the woken thread sees the stop.
    stopRequested_ = true;
    interrupt();
    // No lock across the join: an enable or disable meanwhile goes through, a start waits for the end.
    joining_ = true;
    lock.unlock();
    thread_.join();
    lock.lock();
    joining_ = false;
    joined_.notify_all();
}

void IStratum::setDisabled(bool disabled)
{
    std::lock_guard lock(lifecycleMutex_);
    disabled_ = disabled;
    // The disconnect is requested while the lifecycle lock is held, so it cannot interleave with a
    // start or stop.
    if (disabled)
        requestDisconnect();
}

void IStratum::setUser(const AString& user)
{
    {
        std::lock_guard lock(fieldsMutex_);
        if (user == user_)
            return;
        user_ = user; // before the request, so the next login cannot use the old user
    }
    // Requested after the fields lock is released.
    requestDisconnect();
}

AString IStratum::user() const
{
    std::lock_guard lock(fieldsMutex_);
    return user_;
}

std::shared_ptr<StratumJob> IStratum::currentJob() const
{
    std::lock_guard lock(fieldsMutex_);
    return currentJob_;
}

void IStratum::setCurrentJob(std::shared_ptr<StratumJob> job)
{
    {
        std::lock_guard lock(fieldsMutex_);
        currentJob_ = std::move(job);
    }
    // The time is set after the lock is released, so a reader may briefly see the new job with the
    // previous time.
    lastJobTime_ = int64_t(std::time(nullptr));
}

AString IStratum::lastError() const
{
    std::lock_guard lock(fieldsMutex_);
    return lastError_;
}

void IStratum::setLastError(const AString& text)
{
    std::lock_guard lock(fieldsMutex_);
    lastError_ = text;
}

AString IStratum::status() const
{
    std::lock_guard lock(fieldsMutex_);
    return status_;
}

void IStratum::setStatus(const AString& text)
{
    std::lock_guard lock(fieldsMutex_);
    status_ = text;
}

void IStratum::run()
{
    throw std::runtime_error("Not allowed");
}
