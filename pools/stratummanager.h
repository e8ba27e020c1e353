// StratumManager: owns the pool connections, keeps them in line with the pool list and the configuration,
// and ranks them by profitability on its "stratum-mgr" thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "pools/istratum.h"
#include "pools/poollist.h"
#include "vlib/astring.h"
#include "vlib/web.h"
#include "vlib/thread/guardedthread.h"

// What a pool manager needs from outside; the process-wide manager wires the real ones.
struct PoolManagerDeps
{
    // A new connection object (algorithm, symbol, host, port, alien).
    std::function<std::shared_ptr<IStratum>(const AString&, const AString&, const AString&, int32_t, bool)>
        makeConnection;
    // A verified image exists for the algorithm.
    std::function<bool(const AString&)> hasImageFor;
    // The body of a GET of the pool list (an error text when the transfer failed); the request ends at
    // once when the stop answers true.
    std::function<AString(const web::Stop&)> fetchList;
    // Monotonic seconds: the clock of the pings, the list refreshes and the copy's rewrites.
    std::function<int64_t()> now;
    // Boards work for the pool (none wired: no board does).
    std::function<bool(const IStratum&)> inUse;
    // The file of the pool list copy.
    AString cachePath;
    // Reads the copy as the data folder's files are read (judged by what was opened); unset: read from
    // cachePath.
    std::function<std::optional<ByteArray>()> readCopy;
    // Writes the copy whole (true when it was) and removes it, relative to the folder held since start-up;
    // unset: at cachePath.
    std::function<bool(const std::string& text)> writeCopy;
    std::function<void()> removeCopy;
};

// The body of a GET of the pool list within PoolManager's bounds; empty on any failure or HTTP error.
AString fetchPoolList(const AString& url, const web::Stop& stop);

// One pool manager: the connection list, the record list and the profit switch. The program has one,
// reached through StratumManager; tests make their own.
class PoolManager
{
public:
    using Pool = std::shared_ptr<IStratum>;

    static constexpr double alienProfitability = 10000.0;
    static constexpr int64_t cacheWritePeriodSec = 900;
    static constexpr int64_t pingPeriodSec = 60;
    // Bounds of one pool-list request: a stalled or endless answer never holds the thread (or shutdown)
    // long, nor fills the memory.
    static constexpr long listTimeoutMs = 30000;
    static constexpr size_t maxListBytes = 4 << 20;
    // Entries taken from one pool list: each may become a connection with its thread.
    static constexpr size_t maxListEntries = 200;

    // A manager that reaches the outside only through deps.
    explicit PoolManager(PoolManagerDeps deps);
    // Shuts down (see shutdown).
    ~PoolManager();
    PoolManager(const PoolManager&) = delete;
    PoolManager& operator=(const PoolManager&) = delete;

    // Starts the "stratum-mgr" thread: begin(), then tick() every 250 ms until shutdown or quit. A thread
    // that failed (logged) has ended; start() starts it anew.
    void start();
    // The thread's first steps at second now: the alien pool, the list from the cache, the timers.
    void begin(int64_t now);
    // One pass of the thread at second now: pings every minute, a list refresh every 90 to 300 s. A now
    // behind a timer's last stamp starts that timer over from it.
    void tick(int64_t now);
    // Stops for good: no more passes or connections, the thread joined, the cache written, every pool
    // stopped (all asked before any is waited for) and released.
    void shutdown();
    // shutdown has begun.
    bool isShutDown() const { return shutDown_.load(); }

    // Loads the list (from the cache file when asked and it reads as a list, else from the endpoint),
    // applies the configuration and switches to the best pool. True when the list came from the cache.
    bool refresh(bool fromCache);
    // Applies one pool-list text (its first maxListEntries entries); false when it is no pool list
    // (nothing changes then). Records and connections of pools a list with usable entries no longer names
    // go, unless boards work for them or they are the current pool; those stay, ranked below every
    // listed pool, until a list names them again or a later one finds them idle.
    bool updatePool(const AString& text);
    // Writes the cache file from the connected pools of the list; false when none is connected or the
    // write failed (the old file then stays).
    bool saveCache();
    // Creates, starts and stops connection objects as the records, the configuration and the images say.
    // Passes decide one at a time; none runs after shutdown. What the latest pass (or list, or user)
    // decided for a pool is what is carried out: an older start or stop not yet made gives way to it. A pool
    // stopped while boards work for it (or while it is the current pool) raises the switched flag.
    void applyConfig();

    // The first connection object of that algorithm and symbol, or none.
    Pool find(const AString& algo, const AString& symbol) const;
    // The connection objects, listed pools before those the latest list left out, each most profitable
    // first; equal figures keep their list order.
    std::vector<Pool> sortedPools() const;
    // The most profitable pool the coin filter admits that has an image (or is the alien pool).
    Pool bestPool() const;
    // The most profitable pool that is connected and has a valid job.
    Pool fallbackPool() const;
    // The pool the last refresh chose; none before the first or when none qualified.
    Pool currentPool() const;
    // The current pool changed since the flag was last cleared.
    bool isSwitched() const { return switched_.load(); }
    // Stores value in the switched flag.
    void clearSwitched(bool value) { switched_ = value; }
    // Disables every non-alien pool of the symbol, or lifts that, after which each runs as a pass decides
    // (the filter, the images, its record); false when there is none. A disabling holds for the pools of
    // the symbol that later lists bring, until the symbol is enabled again.
    bool setEnabled(const AString& symbol, bool enable);
    // A configuration reload: applyConfig, then every listed pool takes its configured user.
    void onConfigChanged();
    // An image changed state: applyConfig.
    void onFirmwareChanged();
    // The ranking at level "debug".
    void printProfitabilityEstimate() const;

    // A copy of the connection list.
    std::vector<Pool> connections() const;
    // A copy of the record list.
    std::vector<PoolRecord> records() const;

private:
    // Coin filter words, upper-cased.
    static std::vector<AString> filterWords();
    // The coin filter words admit symbol.
    static bool admitted(const AString& symbol, const std::vector<AString>& words);
    // A verified image exists for algo.
    bool hasImage(const AString& algo) const;
    // Starts the pool when a user is configured for it; otherwise warns once which setting is missing.
    void startWithUser(const Pool& pool);
    // A start or a stop decided for a pool; it is carried out after the deciding pass lets go of its lock.
    struct PoolAction
    {
        Pool pool;
        bool start;
        AString status; // a stop's status text afterwards; empty: none
    };
    // The coin filter words that pick a pool to mine: the filter's, and the user's own pool.
    static std::vector<AString> choiceWords();
    // The words admit the pool and it has an image (or is the user's own pool).
    bool mayMine(const Pool& pool, const std::vector<AString>& words) const;
    // Makes the record's connection object (disabled when the user disabled its symbol), lists it, and
    // decides its start when it may run.
    void createConnection(const PoolRecord& record, const std::vector<AString>& words);
    // Decides a start or a stop of an existing connection object as its record, the filter and the
    // images say.
    void applyExisting(const PoolRecord& record, const Pool& pool, const std::vector<AString>& words);
    // Drops the records and connections of pools that are not named, that no board works for and that
    // are not the current pool; their connections are stopped. The pools kept are marked unlisted.
    void dropUnnamed(const std::set<std::pair<AString, AString>>& named);
    // Makes action the pool's latest decision: one not yet carried out gives way to it.
    void decide(PoolAction action);
    // The pool runs once the decisions on it are carried out.
    bool runsAsDecided(const Pool& pool);
    // The caller may carry out stops: the manager's thread, or any thread while that one does not run.
    bool mayStopHere() const;
    // Carries out the latest decisions, oldest first, on pools no other thread acts on meanwhile (that
    // thread goes on with the newer ones); starts only until shutdown, stops only when mayStop, else the
    // manager's thread is woken for them.
    void carryOut(bool mayStop);
    // Starts or stops the pool as the action says; it was marked as acted on, and is no longer after.
    void act(const PoolAction& action);
    // Stops the pool and sets its status text; raises the switched flag when boards worked for it.
    void stopPool(const PoolAction& stop);
    // Makes and starts the user's own pool when it is configured and no connection exists yet; warns once
    // when it is enabled but lacks its pool, user or algorithm.
    void createAlien();
    // Loads the list; true when it came from the cache.
    bool loadList(bool fromCache);
    // Body of the "stratum-mgr" thread.
    void run();

    PoolManagerDeps deps_;
    mutable std::mutex connectionsMutex_;
    std::vector<Pool> connections_;
    mutable std::mutex recordsMutex_;
    std::vector<PoolRecord> records_;
    // Pools kept though the latest list left them out (algorithm, symbol); under recordsMutex_.
    std::set<std::pair<AString, AString>> unlisted_;
    std::mutex applyMutex_; // one pass deciding at a time (not carrying out its decisions)
    // Upper-cased symbols the user disabled: a pool of theirs made later starts disabled. Under applyMutex_.
    std::set<AString> userDisabled_;
    // Decisions not yet carried out, the latest per pool, oldest first; and the pools a thread carries
    // one out for now (true: a start). A pool's decisions are carried out one at a time, in order.
    std::mutex decisionsMutex_;
    std::vector<PoolAction> decided_;
    std::map<const IStratum*, bool> acting_;
    std::condition_variable actingDone_;
    std::mutex cacheMutex_; // one cache write at a time
    mutable std::mutex currentMutex_;
    Pool current_;
    std::atomic<bool> switched_{false};
    std::atomic<bool> shutDown_{false};
    std::mutex warnMutex_;
    std::set<AString> warnedNoUser_;       // symbols warned about once, under warnMutex_
    std::atomic<bool> alienWarned_{false}; // the incomplete alien pool was warned about
    std::optional<int64_t> lastCacheWrite_; // none before the first write
    // Timers of the thread (its own fields).
    int64_t lastPing_ = 0;
    int64_t lastRefresh_ = 0;
    int64_t period_ = 120;
    std::mutex napMutex_;
    std::condition_variable nap_;
    bool stopsWaiting_ = false; // stops for the thread to carry out; under napMutex_
    GuardedThread thread_;
};

// The process-wide pool manager as the rest of the program calls it.
class StratumManager
{
public:
    using Pool = PoolManager::Pool;

    // The pool-list address, set by the service endpoints at start-up before start().
    static inline AString poolListUrl;

    // Starts the thread; registers the configuration and the firmware listeners.
    static void start();
    // Unregisters the configuration listener and clears the running flag; the thread ends at the quit
    // request or at shutdown.
    static void stop();
    // Stops the manager for good (see PoolManager::shutdown).
    static void shutdown();
    // Started, not stopped, and not shut down.
    static bool isRunning();

    // The process-wide manager's operations of the same names (see PoolManager).
    static Pool bestPool();
    static Pool fallbackPool();
    static std::vector<Pool> sortedPools();
    static std::vector<Pool> connections();
    static Pool find(const AString& algo, const AString& symbol);
    static bool isSwitched();
    static void clearSwitched(bool value);
    static bool setEnabled(const AString& symbol, bool enable);
    // Purges nothing (the pool list copy is kept): always 0.
    static int64_t purgeCache() { return 0; }
    // "alien_enable" is set and the user's own pool has its address, user and algorithm.
    static bool isAlienEnabled();
    static void onConfigChanged();
    static void onFirmwareChanged();
    static void printProfitabilityEstimate();

private:
    // The process-wide manager, wired to the real connections, images and pool-list endpoint.
    static PoolManager& instance();
    static inline std::atomic<bool> running{false};
};
