// IStratum: the pool connection as the pool manager, the miner core and the reports see it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "devices/devicejob.h"
#include "pools/stratumjob.h"
#include "vlib/astring.h"
#include "vlib/thread/guardedthread.h"

// One candidate endpoint of a pool; port 0 means the host text is used alone (it may carry its port).
struct PoolHost
{
    AString host;
    int32_t port = 0;
};

// Why a share a board found was not written to its pool's session.
enum class ShareDrop
{
    NotConnected, // the pool had no session when the share came
    SessionEnded, // the session ended before the share was written
    QueueFull,    // the pool is not reading: the write queue is full
    Stale,        // the share's job is no longer the pool's current one in this session
    NoForm,       // the pool's algorithm has no share form
};

// True when the algorithm table knows the name; false for a null name.
bool isKnownAlgorithm(const char* name);

// The pool connection interface; Stratum is its only implementation. Counters and flags are atomics,
// texts and the current job are read as copies under the fields lock, so any thread may call the
// accessors while the connection thread runs.
class IStratum : public std::enable_shared_from_this<IStratum>
{
public:
    // Hosts beyond this many are refused, so a pool cannot grow the list without bound.
    static constexpr size_t maxHosts = 16;
    // The longest algorithm and symbol texts a connection keeps; longer ones are cut.
    static constexpr size_t maxAlgorithmLength = 63;
    static constexpr size_t maxSymbolLength = 31;

    // Keeps at most maxAlgorithmLength characters of the algorithm and maxSymbolLength of the symbol;
    // adds the first host.
    IStratum(const AString& algorithm, const AString& symbol, const AString& host, int32_t port, bool alien);
    virtual ~IStratum();
    IStratum(const IStratum&) = delete;
    IStratum& operator=(const IStratum&) = delete;

    // Appends {host, port} unless the host is empty, the pair is already listed or the list is full;
    // false when nothing was added.
    virtual bool addHost(const AString& host, int32_t port);
    // False for an empty host or port 0 (such entries are never duplicates); else whether it is listed.
    virtual bool hasHost(const AString& host, int32_t port) const;
    // "host:port" of the entry the next connect uses; "unknown" for an empty list.
    virtual AString currentHost() const;
    // "host:port" of the first entry, the address the pool is listed at, which stays while the object
    // lives (a reconnect request or a later list only adds entries); "unknown" for an empty list.
    AString listedAddress() const;
    // Starts the connection thread unless it runs (a thread that ended on a failure is started anew).
    virtual void start();
    // Ends the connection thread and waits for it; from that thread itself it only asks, and the next stop
    // from another thread waits for the loop's end.
    virtual void stop();
    // Asks the connection thread to tear the connection down and reconnect.
    virtual void requestDisconnect() = 0;
    virtual void keepAlive() {}
    virtual bool hasValidJob() const { return false; }
    virtual bool isConnected() const { return false; }
    // The connection thread runs: connected, or still connecting (from start to stop or a failure).
    virtual bool isStarted() const { return thread_.running(); }
    virtual double difficulty() const { return difficulty_.load(); }
    // The newest job of this pool, or null.
    virtual std::shared_ptr<StratumJob> currentJob() const;
    // The wall-clock second (unix time) at which the newest job arrived; 0 before the first.
    int64_t lastJobTime() const { return lastJobTime_.load(); }
    // The number of the current connection (session); a job, and the work and shares made from it,
    // carry the number of the one it came from, and belong to no other.
    virtual uint64_t connectionNumber() const { return 0; }
    virtual double profitability() const { return profitability_.load(); }
    virtual void setProfitability(double value) { profitability_ = value; }
    virtual double coinDifficulty() const { return coinDifficulty_.load(); }
    virtual void setCoinDifficulty(double value) { coinDifficulty_ = value; }
    virtual bool isAlien() const { return alien_; }
    virtual void setUser(const AString& user);
    virtual AString user() const;
    virtual int acceptedCount() const { return accepted_.load(); }
    virtual int rejectedCount() const { return rejected_.load(); }
    virtual int disconnectCount() const { return disconnects_.load(); }
    // Shares handed to this pool that got no verdict: not written (see dropShares), or written and left
    // unanswered when their session ended or given up while waiting (Stratum).
    virtual int droppedShareCount() const { return droppedShares_.load(); }
    // Counts shares that were not written to this pool; each reason is logged the first time it occurs
    // in a session (or between two), so a pool that is away or stops reading writes one line, not one a
    // share.
    void dropShares(ShareDrop why, int count = 1);
    virtual bool isDisabled() const { return disabled_.load(); }
    // Records the flag; a disabled pool is disconnected.
    virtual void setDisabled(bool disabled);
    virtual AString lastError() const;
    virtual void setLastError(const AString& text);
    // Writes one share of the job (which carries a found nonce) to the pool.
    virtual void submit(DeviceJob* job) = 0;
    // The connection loop; the base has none and throws std::runtime_error("Not allowed").
    virtual void run();

    // The human-readable connection state ("Online", "Disconnected", ...); the pool manager sets it too.
    AString status() const;
    void setStatus(const AString& text);
    const AString& algorithm() const { return algorithm_; }
    const AString& symbol() const { return symbol_; }

protected:
    // Wakes the connection thread from any wait so that it sees a stop or a disconnect request.
    virtual void interrupt() {}
    // On the connection thread, after the loop failed with an exception: lets go of the connection.
    virtual void threadFailed() {}
    bool stopRequested() const { return stopRequested_.load(); }
    // Makes job the newest job and notes when it arrived.
    void setCurrentJob(std::shared_ptr<StratumJob> job);
    // A session began: each reason of a drop is logged again when it next occurs.
    void sessionBegan() { loggedDrops_ = 0; }
    // Waits, letting go of lifecycleMutex_ (held by lock) meanwhile, until no stop is joining the thread.
    void awaitNoJoin(std::unique_lock<std::mutex>& lock);
    // Starts the connection thread unless it runs, after any join under way; lock holds lifecycleMutex_.
    void startThread(std::unique_lock<std::mutex>& lock);
    // Ends and joins the connection thread; lock holds lifecycleMutex_, let go during the join itself
    // (starts wait for it meanwhile) and held again when this returns.
    void joinThread(std::unique_lock<std::mutex>& lock);
    size_t hostCount() const;
    // The entry at the host index (entry 0 when the index is past the end), and advances the index.
    PoolHost nextHost();

    const AString algorithm_;
    const AString symbol_;
    const bool alien_;
    mutable std::mutex fieldsMutex_; // status, last error, user, current job
    AString status_ = "Disconnected";
    AString lastError_;
    AString user_;
    std::shared_ptr<StratumJob> currentJob_;
    std::atomic<double> difficulty_{0};
    std::atomic<double> profitability_{0};
    std::atomic<double> coinDifficulty_{0};
    std::atomic<bool> disabled_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> rejected_{0};
    std::atomic<int> disconnects_{0};
    std::atomic<int> droppedShares_{0};
    std::atomic<int64_t> lastJobTime_{0};

    std::mutex lifecycleMutex_; // start, stop and enable/disable of this connection, one at a time
    bool joining_ = false;      // a stop waits for the thread; under lifecycleMutex_
    std::condition_variable joined_;

private:
    mutable std::mutex hostMutex_;
    std::vector<PoolHost> hosts_;
    size_t hostIndex_ = 0;
    GuardedThread thread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<unsigned> loggedDrops_{0}; // one bit per ShareDrop logged since the session began
};
