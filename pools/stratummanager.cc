#include "pools/stratummanager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "config/conf.h"
#include "config/maker.h"
#include "devices/firmware.h"
#include "pools/jobsink.h"
#include "pools/stratum.h"
#include "utils/appstate.h"
#include "utils/datadir.h"
#include "vlib/afile.h"
#include "vlib/atomicwrite.h"
#include "vlib/logging.h"
#include "vlib/stopwatch.h"
#include "vlib/web.h"

namespace {

constexpr int napMs = 250;

// std::rand serves only the refresh period; it is seeded once for the process, with the date, which
// differs between hosts and runs where the monotonic clock may not.
void seedRandomOnce()
{
    static std::once_flag seeded;
    std::call_once(seeded, [] { std::srand(static_cast<unsigned>(std::time(nullptr))); });
}

} // namespace

AString fetchPoolList(const AString& url, const web::Stop& stop)
{
    std::string body;
    web::Limits limits;
    limits.totalTimeoutMs = PoolManager::listTimeoutMs;
    limits.maxBody = PoolManager::maxListBytes;
    limits.stop = stop;
    return web::getStatus(url, &body, limits) == 200 ? AString(body) : AString();
}

PoolManager::PoolManager(PoolManagerDeps deps) : deps_(std::move(deps)) {}

PoolManager::~PoolManager()
{
    shutdown();
}

std::vector<AString> PoolManager::filterWords()
{
    std::vector<AString> words = Conf::instance()->coinFilter().toUpper().split("\\s+", true);
    std::erase_if(words, [](const AString& w) { return w.empty(); });
    return words;
}

bool PoolManager::admitted(const AString& symbol, const std::vector<AString>& words)
{
    // The configured filter is upper-cased, so symbols compare without regard to case.
    const AString upper = symbol.toUpper();
    bool listed = false;
    for (const AString& word : words) {
        if (word == "!" + upper)
            return false;
        listed = listed || word == "*" || word == upper;
    }
    return listed;
}

bool PoolManager::hasImage(const AString& algo) const
{
    return deps_.hasImageFor && deps_.hasImageFor(algo);
}

PoolManager::Pool PoolManager::find(const AString& algo, const AString& symbol) const
{
    std::lock_guard lock(connectionsMutex_);
    for (const Pool& pool : connections_)
        if (pool->algorithm() == algo && pool->symbol() == symbol)
            return pool;
    return nullptr;
}

std::vector<PoolManager::Pool> PoolManager::connections() const
{
    std::lock_guard lock(connectionsMutex_);
    return connections_;
}

std::vector<PoolRecord> PoolManager::records() const
{
    std::lock_guard lock(recordsMutex_);
    return records_;
}

bool PoolManager::updatePool(const AString& text)
{
    if (text.empty() || text.indexOf("{") == -1 || text.indexOf("}") == -1)
        return false; // an HTTP failure's error text
    std::optional<ParsedPoolList> list = parsePoolList(text);
    if (!list) {
        logError("Something ugly happened in switching API at StratumManager::updatePool()");
        return false;
    }
    if (list->entries.size() > maxListEntries) {
        logWarning("The pool list names {} pools; the first {} are taken", list->entries.size(),
                   maxListEntries);
        list->entries.resize(maxListEntries);
    }
    std::set<std::pair<AString, AString>> named;
    for (PoolRecord& entry : list->entries) {
        named.emplace(entry.algo, entry.symbol);
        if (Pool pool = find(entry.algo, entry.symbol)) {
            pool->setProfitability(entry.profitability);
            pool->setCoinDifficulty(entry.coinDifficulty);
            pool->addHost(entry.host, entry.port);
            continue;
        }
        std::lock_guard lock(recordsMutex_);
        auto same = std::find(records_.begin(), records_.end(), entry);
        if (same != records_.end())
            *same = std::move(entry);
        else
            records_.push_back(std::move(entry));
    }
    // A list without a usable entry is a fault of the service rather than a world without coins.
    if (!named.empty())
        dropUnnamed(named);
    return true;
}

void PoolManager::dropUnnamed(const std::set<std::pair<AString, AString>>& named)
{
    {
        // No pass works from a record list that is changing (it would make the dropped pools again).
        std::lock_guard pass(applyMutex_);
        std::set<std::pair<AString, AString>> dropped, kept;
        for (const PoolRecord& record : records()) {
            if (named.count({record.algo, record.symbol}) > 0)
                continue;
            Pool pool = find(record.algo, record.symbol);
            // A pool boards still work for (or the current one) stays until a later list finds it idle,
            // but no longer ranks with the listed ones: its figure is the last list's that named it.
            if (pool && (pool == currentPool() || (deps_.inUse && deps_.inUse(*pool))))
                kept.emplace(record.algo, record.symbol);
            else
                dropped.emplace(record.algo, record.symbol);
        }
        {
            std::lock_guard lock(recordsMutex_);
            unlisted_ = kept;
        }
        if (dropped.empty())
            return;
        auto unnamed = [&](const AString& algo, const AString& symbol) {
            return dropped.count({algo, symbol}) > 0;
        };
        {
            std::lock_guard lock(recordsMutex_);
            std::erase_if(records_, [&](const PoolRecord& r) { return unnamed(r.algo, r.symbol); });
        }
        std::vector<Pool> gone;
        {
            std::lock_guard lock(connectionsMutex_);
            std::erase_if(connections_, [&](const Pool& pool) {
                if (pool->isAlien() || !unnamed(pool->algorithm(), pool->symbol()))
                    return false;
                gone.push_back(pool);
                return true;
            });
        }
        for (const Pool& pool : gone)
            decide({pool, false, {}});
    }
    carryOut(mayStopHere());
}

bool PoolManager::saveCache()
{
    std::vector<PoolRecord> connected;
    for (const PoolRecord& record : records()) {
        Pool pool = find(record.algo, record.symbol);
        if (pool && pool->isConnected() && !pool->isAlien())
            connected.push_back(record);
    }
    if (connected.empty())
        return false; // an empty copy would only hide the last useful one
    std::lock_guard lock(cacheMutex_);
    const std::string text = poolCacheText(connected);
    return deps_.writeCopy ? deps_.writeCopy(text) : writeFileAtomically(deps_.cachePath, text);
}

bool PoolManager::loadList(bool fromCache)
{
    // A copy that cannot be read (no regular file at the name, say) counts as none.
    const std::optional<ByteArray> copy = !fromCache       ? std::nullopt
                                          : deps_.readCopy ? deps_.readCopy()
                                                           : readRegularFile(deps_.cachePath);
    if (copy) {
        if (updatePool(AString(copy->begin(), copy->end())))
            return true;
        logWarning("The pool list copy {} is damaged; it is removed and the list is fetched",
                   deps_.cachePath);
        deps_.removeCopy ? deps_.removeCopy() : void(AFile::remove(deps_.cachePath));
    }
    // A shutdown or quit request ends a list request that the server holds.
    const web::Stop stopping = [this] { return shutDown_.load() || AppState::quitRequested.load(); };
    AString body = deps_.fetchList ? deps_.fetchList(stopping) : AString();
    // A copy is written only of a list that was fetched and read, so a broken answer never replaces it.
    if (updatePool(body)) {
        int64_t now = deps_.now();
        if ((!lastCacheWrite_ || elapsedSince(*lastCacheWrite_, now) > cacheWritePeriodSec) && saveCache())
            lastCacheWrite_ = now;
    }
    return false;
}

void PoolManager::startWithUser(const Pool& pool)
{
    AString user = Conf::instance()->getUser(pool->symbol());
    {
        std::lock_guard lock(warnMutex_);
        if (user.empty()) {
            if (warnedNoUser_.insert(pool->symbol()).second)
                logWarning("[{}] No pool user: set \"user\" or a \"wallets\" entry for {} in veltra.conf",
                           pool->symbol(), pool->symbol());
        } else {
            warnedNoUser_.erase(pool->symbol());
        }
    }
    if (user.empty()) {
        pool->setStatus("No pool user configured");
        return;
    }
    if (pool->user() != user)
        pool->setUser(user);
    pool->start();
}

void PoolManager::createConnection(const PoolRecord& record, const std::vector<AString>& words)
{
    Pool pool = deps_.makeConnection(record.algo, record.symbol, record.host, record.port, false);
    if (!pool)
        return;
    bool startable = record.online;
    if (!record.online)
        pool->setStatus("Pool is under maintenance");
    if (!hasImage(record.algo)) {
        pool->setStatus(fmt::format("No Firmware found for {}", record.algo));
        startable = false;
    }
    if (!admitted(record.symbol, words)) {
        pool->setStatus("Disabled by config");
        startable = false;
    }
    if (userDisabled_.count(record.symbol.toUpper()) > 0) {
        pool->setDisabled(true); // the user's choice outlives the connection a list dropped
        pool->setStatus("Disabled by user");
    }
    AString user = Conf::instance()->getUser(record.symbol);
    if (pool->user() != user)
        pool->setUser(user);
    pool->setProfitability(record.profitability);
    if (!pool->isDisabled() && startable)
        decide({pool, true, {}});
    std::lock_guard lock(connectionsMutex_);
    connections_.push_back(pool);
}

void PoolManager::applyExisting(const PoolRecord& record, const Pool& pool, const std::vector<AString>& words)
{
    if (pool->isAlien())
        return;
    const bool allowed = admitted(record.symbol, words);
    const bool image = hasImage(record.algo);
    // A pool still connecting counts as running: it is stopped, not started a second time. A stop or
    // start decided before counts as made: this pass overrides it where it decides otherwise.
    const bool running = runsAsDecided(pool);
    if (!record.online) {
        if (running)
            decide({pool, false, "Pool is under maintenance"});
        return;
    }
    if (pool->isDisabled())
        return;
    if (running) {
        if (!allowed || !image)
            decide({pool, false, {}});
        return;
    }
    if (!allowed)
        pool->setStatus("Disabled by config");
    else if (image)
        decide({pool, true, {}});
    else
        pool->setStatus(fmt::format("No Firmware found for {}", record.algo));
}

void PoolManager::applyConfig()
{
    {
        std::lock_guard pass(applyMutex_);
        if (shutDown_)
            return;
        const std::vector<AString> words = filterWords();
        for (const PoolRecord& record : records()) {
            if (shutDown_)
                break;
            if (Pool pool = find(record.algo, record.symbol))
                applyExisting(record, pool, words);
            else
                createConnection(record, words);
        }
    }
    // Starts and stops wait for a pool's thread (a stop for a connect in progress): no manager lock is
    // held meanwhile, so other passes, reports and the miner core never wait on a pool. Stops go to the
    // manager's own thread while it runs, so a configuration reload never waits on one either.
    carryOut(mayStopHere());
}

void PoolManager::decide(PoolAction action)
{
    std::lock_guard lock(decisionsMutex_);
    std::erase_if(decided_, [&](const PoolAction& older) { return older.pool == action.pool; });
    decided_.push_back(std::move(action));
}

bool PoolManager::runsAsDecided(const Pool& pool)
{
    {
        std::lock_guard lock(decisionsMutex_);
        for (const PoolAction& a : decided_)
            if (a.pool == pool)
                return a.start;
        if (auto under = acting_.find(pool.get()); under != acting_.end())
            return under->second;
    }
    return pool->isConnected() || pool->isStarted();
}

bool PoolManager::mayStopHere() const
{
    return !thread_.running() || thread_.isCurrent();
}

void PoolManager::carryOut(bool mayStop)
{
    bool stopsLeft = false;
    for (;;) {
        PoolAction next;
        {
            std::lock_guard lock(decisionsMutex_);
            auto ready = std::find_if(decided_.begin(), decided_.end(), [&](const PoolAction& a) {
                return acting_.count(a.pool.get()) == 0 && (a.start ? !shutDown_ : mayStop);
            });
            if (ready == decided_.end()) {
                stopsLeft = std::any_of(decided_.begin(), decided_.end(),
                                        [](const PoolAction& a) { return !a.start; });
                break;
            }
            next = std::move(*ready);
            decided_.erase(ready);
            acting_[next.pool.get()] = next.start;
        }
        act(next);
    }
    if (mayStop || !stopsLeft)
        return;
    // The stops left here are the manager's thread's to make, now rather than after its nap.
    std::lock_guard lock(napMutex_);
    stopsWaiting_ = true;
    nap_.notify_all();
}

void PoolManager::act(const PoolAction& action)
{
    // However the action ends, the pool is free for its next decision and for shutdown.
    auto release = [&] {
        {
            std::lock_guard lock(decisionsMutex_);
            acting_.erase(action.pool.get());
        }
        actingDone_.notify_all();
    };
    try {
        if (action.start)
            startWithUser(action.pool);
        else
            stopPool(action);
    } catch (...) {
        release();
        throw;
    }
    release();
}

void PoolManager::stopPool(const PoolAction& stop)
{
    const bool inUse = stop.pool == currentPool() || (deps_.inUse && deps_.inUse(*stop.pool));
    stop.pool->stop();
    if (!stop.status.empty())
        stop.pool->setStatus(stop.status);
    // Boards working for a pool just stopped move at once, not at the next refresh.
    if (inUse)
        switched_ = true;
}

std::vector<PoolManager::Pool> PoolManager::sortedPools() const
{
    // The figures are read once each; the sort never looks at fields other threads change meanwhile.
    // A pool the latest list left out comes after every listed one.
    std::set<std::pair<AString, AString>> unlisted;
    {
        std::lock_guard lock(recordsMutex_);
        unlisted = unlisted_;
    }
    std::vector<std::pair<std::pair<bool, double>, Pool>> ranked;
    for (const Pool& pool : connections()) {
        double value = pool->profitability();
        bool listed = unlisted.count({pool->algorithm(), pool->symbol()}) == 0;
        ranked.emplace_back(std::make_pair(listed, std::isfinite(value) ? value : -1.0), pool);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Pool> sorted;
    sorted.reserve(ranked.size());
    for (auto& entry : ranked)
        sorted.push_back(std::move(entry.second));
    return sorted;
}

std::vector<AString> PoolManager::choiceWords()
{
    std::vector<AString> words = filterWords();
    words.push_back(AString(alienPoolSymbol).toUpper());
    return words;
}

bool PoolManager::mayMine(const Pool& pool, const std::vector<AString>& words) const
{
    return admitted(pool->symbol(), words) && (pool->isAlien() || hasImage(pool->algorithm()));
}

PoolManager::Pool PoolManager::bestPool() const
{
    const std::vector<AString> words = choiceWords();
    for (const Pool& pool : sortedPools())
        if (mayMine(pool, words))
            return pool;
    return nullptr;
}

PoolManager::Pool PoolManager::fallbackPool() const
{
    // The filter holds for lent boards too: "!alien" keeps them off the user's own pool.
    const std::vector<AString> words = choiceWords();
    for (const Pool& pool : sortedPools())
        if (pool->isConnected() && pool->hasValidJob() && mayMine(pool, words))
            return pool;
    return nullptr;
}

PoolManager::Pool PoolManager::currentPool() const
{
    std::lock_guard lock(currentMutex_);
    return current_;
}

bool PoolManager::refresh(bool fromCache)
{
    const bool cached = loadList(fromCache);
    applyConfig();
    const Conf* conf = Conf::instance();
    if (StratumManager::isAlienEnabled())
        if (Pool alien = find(conf->alienAlgo, alienPoolSymbol))
            alien->setProfitability(alienProfitability);
    Pool best = bestPool();
    if (connections().empty())
        logWarning("Profit: no active pools available. Waiting for pools to calculate profitability");
    if (best && !cached)
        vlog("notice", "Profit: Most Profitable coin at the moment: [{}]({}): {:.5f}", best->symbol(),
             best->algorithm(), best->profitability());
    std::lock_guard lock(currentMutex_);
    if (best != current_) {
        if (best)
            vlog("", "[Profit] Switching miners to [{}]({})", best->symbol(), best->algorithm());
        else
            logWarning("Profit: no pool qualifies any more; mining pauses until one does");
        current_ = best;
        switched_ = true;
    }
    return cached;
}

bool PoolManager::setEnabled(const AString& symbol, bool enable)
{
    // A coin is listed once per algorithm: the user's word is for all of its pools, those a later list
    // brings included (a pass makes them under this lock and sees the choice).
    std::vector<Pool> targets;
    {
        std::lock_guard pass(applyMutex_);
        if (shutDown_)
            return false;
        for (const Pool& pool : connections())
            if (pool->symbol() == symbol && !pool->isAlien())
                targets.push_back(pool);
        if (enable) {
            userDisabled_.erase(symbol.toUpper());
            // An enable lifts the user's disable, no more: the rules of a pass decide which of the pools
            // run, so none starts that the filter leaves out or that no image can mine.
            for (const Pool& pool : targets)
                if (pool->isDisabled())
                    pool->setDisabled(false);
            const std::vector<AString> words = filterWords();
            for (const PoolRecord& record : records())
                if (Pool pool = record.symbol == symbol ? find(record.algo, record.symbol) : nullptr)
                    applyExisting(record, pool, words);
        } else if (!targets.empty()) {
            userDisabled_.insert(symbol.toUpper());
        }
    }
    if (targets.empty())
        return false;
    if (!enable) {
        for (const Pool& pool : targets) {
            if (!pool->isDisabled())
                pool->setDisabled(true);
            // The user's command overrides what a pass decided before it.
            decide({pool, false, "Disabled by user"});
        }
    }
    // The user's command waits for its pools.
    carryOut(true);
    return true;
}

void PoolManager::onConfigChanged()
{
    applyConfig();
    if (shutDown_)
        return;
    for (const Pool& pool : connections()) {
        if (pool->isAlien())
            continue;
        AString user = Conf::instance()->getUser(pool->symbol());
        if (!user.empty() && pool->user() != user)
            pool->setUser(user);
    }
}

void PoolManager::onFirmwareChanged()
{
    applyConfig();
}

void PoolManager::printProfitabilityEstimate() const
{
    logDebug("{}", AString(62, '='));
    logDebug("StratumManager -----------------> printProfitabilityEstimate()");
    for (const Pool& pool : sortedPools())
        logDebug("{}({}) - {:.5f}", pool->symbol(), pool->algorithm(), pool->profitability());
    logDebug("{}", AString(62, '-'));
}

void PoolManager::createAlien()
{
    const Conf* conf = Conf::instance();
    // The alien settings are fixed at the first load: one word at the first start says it all.
    if (conf->alienEnable && !StratumManager::isAlienEnabled() && !alienWarned_.exchange(true))
        logWarning("Alien pool is enabled but misconfigured. Reverting back to default mining method");
    if (!StratumManager::isAlienEnabled() || !connections().empty())
        return;
    Pool alien = deps_.makeConnection(conf->alienAlgo, alienPoolSymbol, conf->alienPool, 0, true);
    if (!alien)
        return;
    alien->setUser(conf->alienUser);
    alien->setProfitability(alienProfitability);
    alien->start();
    std::lock_guard lock(connectionsMutex_);
    connections_.push_back(alien);
}

void PoolManager::begin(int64_t now)
{
    seedRandomOnce();
    lastPing_ = now;
    createAlien();
    refresh(true);
    // The first fetch from the endpoint comes about ten seconds after start-up.
    lastRefresh_ = now - 110;
    period_ = 120;
}

void PoolManager::tick(int64_t now)
{
    if (shutDown_)
        return;
    if (elapsedSince(lastPing_, now) >= pingPeriodSec) {
        for (const Pool& pool : connections())
            pool->keepAlive();
        lastPing_ = now;
    }
    if (elapsedSince(lastRefresh_, now) < period_)
        return;
    period_ = std::rand() % 211 + 90;
    AString user = Conf::instance()->getString("user");
    if (user.empty() || user == donationUser)
        logWarning(
            "*** NOTE *** you're running your miner at our donation address. Please enter your username in "
            "veltra.conf to receive mined coins");
    lastRefresh_ = now;
    refresh(false);
}

void PoolManager::run()
{
    begin(deps_.now());
    while (!shutDown_ && !AppState::quitRequested) {
        {
            std::unique_lock lock(napMutex_);
            nap_.wait_for(lock, std::chrono::milliseconds(napMs), [this] {
                return shutDown_.load() || AppState::quitRequested.load() || stopsWaiting_;
            });
            stopsWaiting_ = false;
        }
        if (shutDown_ || AppState::quitRequested)
            break; // shutdown stops every pool
        carryOut(true);
        tick(deps_.now());
    }
}

void PoolManager::start()
{
    std::lock_guard lock(napMutex_);
    if (!shutDown_)
        thread_.start("stratum-mgr", [this] { run(); });
}

void PoolManager::shutdown()
{
    {
        std::lock_guard lock(napMutex_);
        if (shutDown_.exchange(true))
            return;
        nap_.notify_all();
    }
    thread_.join();
    {
        // A pass still deciding (on the configuration or firmware thread) ends first; later ones see
        // the flag.
        std::lock_guard pass(applyMutex_);
    }
    // A start or stop under way ends before the pools go; those not carried out go with them: a pool
    // dropped from the list before its stop is stopped all the same.
    std::vector<PoolAction> undone;
    {
        std::unique_lock lock(decisionsMutex_);
        actingDone_.wait(lock, [this] { return acting_.empty(); });
        undone.swap(decided_);
    }
    saveCache();
    std::vector<Pool> pools;
    {
        std::lock_guard list(connectionsMutex_);
        pools.swap(connections_);
    }
    for (PoolAction& a : undone)
        if (std::find(pools.begin(), pools.end(), a.pool) == pools.end())
            pools.push_back(std::move(a.pool));
    {
        std::lock_guard current(currentMutex_);
        current_.reset();
    }
    // Every pool is asked to stop before any is waited for: each stop runs on its own thread.
    std::vector<std::thread> stopping;
    for (const Pool& pool : pools)
        stopping.emplace_back([pool] { pool->stop(); });
    for (std::thread& t : stopping)
        t.join();
}

bool StratumManager::isAlienEnabled()
{
    const Conf* conf = Conf::instance();
    return conf->alienEnable && !conf->alienPool.empty() && !conf->alienUser.empty() &&
           !conf->alienAlgo.empty();
}

PoolManager& StratumManager::instance()
{
    static PoolManager manager(PoolManagerDeps{
        .makeConnection = [](const AString& algo, const AString& symbol, const AString& host, int32_t port,
                             bool alien) -> Pool {
            return std::make_shared<Stratum>(algo, symbol, host, port, alien);
        },
        .hasImageFor = [](const AString& algo) { return Firmware::hasImageFor(algo); },
        .fetchList = [](const web::Stop& stop) { return fetchPoolList(poolListUrl, stop); },
        .now = monotonicSec,
        .inUse =
            [](const IStratum& pool) {
                IJobSink* core = jobSink();
                return core != nullptr && core->isPoolInUse(&pool);
            },
        .cachePath = DataDir::cachePath() + "stratum.cache",
        .readCopy = [] { return DataDir::readFile("cache", "stratum.cache"); },
        .writeCopy = [](const std::string& text) { return DataDir::writeFile("cache", "stratum.cache", text); },
        .removeCopy = [] { DataDir::removeFile("cache", "stratum.cache"); },
    });
    return manager;
}

namespace {

void firmwareEvent(const AString&, FwStatus)
{
    StratumManager::onFirmwareChanged();
}

} // namespace

void StratumManager::start()
{
    running = true;
    Conf::instance()->addCallback(&StratumManager::onConfigChanged);
    Firmware::addCallback(&firmwareEvent);
    instance().start();
}

void StratumManager::stop()
{
    Conf::instance()->removeCallback(&StratumManager::onConfigChanged);
    running = false;
}

void StratumManager::shutdown()
{
    if (running)
        stop();
    Firmware::removeCallback(&firmwareEvent);
    instance().shutdown();
}

bool StratumManager::isRunning()
{
    return running && !instance().isShutDown();
}

StratumManager::Pool StratumManager::bestPool()
{
    return instance().bestPool();
}

StratumManager::Pool StratumManager::fallbackPool()
{
    return instance().fallbackPool();
}

std::vector<StratumManager::Pool> StratumManager::sortedPools()
{
    return instance().sortedPools();
}

std::vector<StratumManager::Pool> StratumManager::connections()
{
    return instance().connections();
}

StratumManager::Pool StratumManager::find(const AString& algo, const AString& symbol)
{
    return instance().find(algo, symbol);
}

bool StratumManager::isSwitched()
{
    return instance().isSwitched();
}

void StratumManager::clearSwitched(bool value)
{
    instance().clearSwitched(value);
}

bool StratumManager::setEnabled(const AString& symbol, bool enable)
{
    return instance().setEnabled(symbol, enable);
}

void StratumManager::onConfigChanged()
{
    instance().onConfigChanged();
}

void StratumManager::onFirmwareChanged()
{
    instance().onFirmwareChanged();
}

void StratumManager::printProfitabilityEstimate()
{
    instance().printProfitabilityEstimate();
}
