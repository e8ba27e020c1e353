#include "pools/stratummanager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "config/conf.h"
#include "config/maker.h"
#include "devices/firmware.h"
#include "pools/stratum.h"
#include "utils/appstate.h"
#include "utils/datadir.h"
#include "vlib/afile.h"
#include "vlib/atomicwrite.h"
#include "vlib/logging.h"
#include "vlib/web.h"

namespace {

constexpr int napMs = 250;

AString readWholeFile(const AString& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// std::rand serves only the refresh period; it is seeded once for the process.
void seedRandomOnce(int64_t now)
{
    static std::once_flag seeded;
    std::call_once(seeded, [now] { std::srand(static_cast<unsigned>(now)); });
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
    for (PoolRecord& entry : list->entries) {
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
    return true;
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
    return writeFileAtomically(deps_.cachePath, poolCacheText(connected));
}

bool PoolManager::loadList(bool fromCache)
{
    if (fromCache && AFile::exists(deps_.cachePath)) {
        if (updatePool(readWholeFile(deps_.cachePath)))
            return true;
        logWarning("The pool list copy {} is damaged; it is removed and the list is fetched",
                   deps_.cachePath);
        AFile::remove(deps_.cachePath);
    }
    // A shutdown or quit request ends a list request that the server holds.
    const web::Stop stopping = [this] { return shutDown_.load() || AppState::quitRequested.load(); };
    AString body = deps_.fetchList ? deps_.fetchList(stopping) : AString();
    // A copy is written only of a list that was fetched and read, so a broken answer never replaces it.
    if (updatePool(body)) {
        int64_t now = deps_.now();
        if (now - lastCacheWrite_ > cacheWritePeriodSec && saveCache())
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
    AString user = Conf::instance()->getUser(record.symbol);
    if (pool->user() != user)
        pool->setUser(user);
    pool->setProfitability(record.profitability);
    if (!pool->isDisabled() && startable)
        startWithUser(pool);
    std::lock_guard lock(connectionsMutex_);
    connections_.push_back(pool);
}

void PoolManager::applyExisting(const PoolRecord& record, const Pool& pool, const std::vector<AString>& words)
{
    if (pool->isAlien())
        return;
    const bool allowed = admitted(record.symbol, words);
    const bool image = hasImage(record.algo);
    if (!record.online) {
        if (pool->isConnected()) {
            pool->stop();
            pool->setStatus("Pool is under maintenance");
        }
        return;
    }
    if (pool->isDisabled())
        return;
    if (pool->isConnected()) {
        if (!pool->isDisabledStateSet() && (!allowed || !image))
            pool->stop();
        return;
    }
    if (!allowed)
        pool->setStatus("Disabled by config");
    else if (image)
        startWithUser(pool);
    else
        pool->setStatus(fmt::format("No Firmware found for {}", record.algo));
}

void PoolManager::applyConfig()
{
    if (shutDown_)
        return;
    std::lock_guard pass(applyMutex_);
    if (shutDown_)
        return;
    const std::vector<AString> words = filterWords();
    for (const PoolRecord& record : records()) {
        if (shutDown_)
            return;
        if (Pool pool = find(record.algo, record.symbol))
            applyExisting(record, pool, words);
        else
            createConnection(record, words);
    }
}

std::vector<PoolManager::Pool> PoolManager::sortedPools() const
{
    // The figures are read once each; the sort never looks at fields other threads change meanwhile.
    std::vector<std::pair<double, Pool>> ranked;
    for (const Pool& pool : connections()) {
        double value = pool->profitability();
        ranked.emplace_back(std::isfinite(value) ? value : -1.0, pool);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Pool> sorted;
    sorted.reserve(ranked.size());
    for (auto& entry : ranked)
        sorted.push_back(std::move(entry.second));
    return sorted;
}

PoolManager::Pool PoolManager::bestPool() const
{
    std::vector<AString> words = filterWords();
    words.push_back(AString(alienPoolSymbol).toUpper());
    for (const Pool& pool : sortedPools())
        if (admitted(pool->symbol(), words) && (pool->isAlien() || hasImage(pool->algorithm())))
            return pool;
    return nullptr;
}

PoolManager::Pool PoolManager::fallbackPool() const
{
    for (const Pool& pool : sortedPools())
        if (pool->isConnected() && pool->hasValidJob())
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
    Pool target;
    for (const Pool& pool : connections())
        if (pool->symbol() == symbol && !pool->isAlien()) {
            target = pool;
            break;
        }
    if (!target || shutDown_)
        return false;
    if (enable) {
        if (target->isDisabled())
            target->setDisabled(false);
        startWithUser(target);
    } else {
        if (!target->isDisabled())
            target->setDisabled(true);
        target->stop();
        target->setStatus("Disabled by user");
    }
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
    if (!StratumManager::isAlienEnabled() || !connections().empty())
        return;
    const Conf* conf = Conf::instance();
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
    seedRandomOnce(now);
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
    if (now - lastPing_ >= pingPeriodSec) {
        for (const Pool& pool : connections())
            pool->keepAlive();
        lastPing_ = now;
    }
    if (now - lastRefresh_ < period_)
        return;
    period_ = std::rand() % 211 + 90;
    AString user = Conf::instance()->getString("user", donationUser);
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
            nap_.wait_for(lock, std::chrono::milliseconds(napMs),
                          [this] { return shutDown_.load() || AppState::quitRequested.load(); });
        }
        if (shutDown_ || AppState::quitRequested)
            break;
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
        // A pass still running (on the configuration or firmware thread) ends before the pools go;
        // later ones see the flag. No pool is waited for while the lock is held.
        std::lock_guard pass(applyMutex_);
    }
    saveCache();
    std::vector<Pool> pools;
    {
        std::lock_guard list(connectionsMutex_);
        pools.swap(connections_);
    }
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
        .now = [] { return static_cast<int64_t>(std::time(nullptr)); },
        .cachePath = DataDir::cachePath() + "stratum.cache",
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
