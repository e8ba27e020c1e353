#include "api/reports.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/apicommand.h"
#include "watching/rigfigures.h"
#include "devices/devicemanager.h"
#include "devices/idevice.h"
#include "devices/vt01device.h"
#include "mining/miningmanager.h"
#include "pools/istratum.h"
#include "pools/stratummanager.h"
#include "utils/format.h"
#include "utils/systeminfo.h"
#include "version.h"

namespace {

using vtjs::members;
using vtjs::value;

// The BIOS version text up to its first blank.
std::string firstWord(const char* text)
{
    std::string s(text ? text : "");
    return s.substr(0, s.find(' '));
}

std::string text(const char* s)
{
    return s ? std::string(s) : std::string();
}

} // namespace

namespace {

// What one board's device object shows, read from its snapshot and getters: equal facts give the same
// object.
struct DeviceFacts
{
    std::string serial, name, version, lasterror;
    bool usb = false;
    bool busy = false;
    bool working = false; // allocated and busy
    std::string allocation, algo;
    double hashrate = 0, expected = 0, temp = 0, vcc = 0, vccaux = 0;
    uint32_t uptime = 0;
    double proven1 = 0, proven5 = 0, proven15 = 0;
    bool operator==(const DeviceFacts&) const = default;
};

DeviceFacts deviceFacts(IDevice& device, bool allocated, const IStratum* pool)
{
    const BoardSnapshot board = device.snapshot();
    const ShareStats proven = device.shareStats();
    const AString algo = miningAlgorithm(board, pool ? pool->algorithm() : AString());
    return DeviceFacts{
        .serial = text(device.serial()),
        .name = text(device.product()),
        .version = firstWord(device.biosVersion()),
        .lasterror = text(device.extraString().c_str()),
        .usb = device.busType() == 0,
        .busy = board.busy,
        .working = allocated && board.busy,
        .allocation = pool ? std::string(pool->symbol()) : std::string("Unknown"),
        .algo = algo.empty() ? std::string("Not programmed") : std::string(algo),
        .hashrate = board.hashrate,
        .expected = board.nominalHashrate,
        .temp = board.temperature,
        .vcc = board.vccInt,
        .vccaux = board.vccAux,
        .uptime = uint32_t(board.uptime),
        .proven1 = proven.rate1,
        .proven5 = proven.rate5,
        .proven15 = proven.rate15,
    };
}

value deviceObject(const DeviceFacts& d)
{
    return value(members{
        {"serial", d.serial},
        {"type", d.usb ? "USB" : "Unk"},
        {"name", d.name},
        {"version", d.version},
        {"firmware", "n/a"},
        {"lasterror", d.lasterror},
        {"working", d.busy},
        {"status", d.working ? "Working" : "Idle"},
        {"allocation", d.allocation},
        {"algo", d.algo},
        {"hashrate", d.hashrate},
        {"expected", d.expected},
        {"temp", d.temp},
        {"vcc", d.vcc},
        {"vccaux", d.vccaux},
        {"power", 0},
        {"accepted", 0},
        {"rejected", 0},
        {"hw", 0},
        {"uptime", d.uptime},
        {"proven_1m", d.proven1},
        {"proven_5m", d.proven5},
        {"proven_15m", d.proven15},
    });
}

} // namespace

value deviceObject(IDevice& device, bool allocated, const IStratum* pool)
{
    return deviceObject(deviceFacts(device, allocated, pool));
}

namespace {

// A number with all its significant digits, as the log lines write it too; 0 for a value JSON has no
// number for.
value exactValue(double v)
{
    return value::fromNumberText(std::string(exactNumber(v)));
}

} // namespace

value poolObject(IStratum& pool, bool mining)
{
    return value(members{
        {"algo", std::string(pool.algorithm())},
        {"address", std::string(pool.currentHost())},
        {"lasterror", std::string(pool.lastError())},
        {"coin", std::string(pool.symbol())},
        {"alien", pool.isAlien()},
        {"type", "stratum"},
        {"status", std::string(pool.status())},
        {"diff", pool.difficulty()},
        {"profitability", pool.profitability()},
        {"coindiff", pool.coinDifficulty()},
        {"online", pool.isConnected()},
        {"user", std::string(pool.user())},
        {"accepted", uint32_t(pool.acceptedCount())},
        {"rejected", uint32_t(pool.rejectedCount())},
        {"reconnects", uint32_t(pool.disconnectCount())},
        {"dropped", uint32_t(pool.droppedShareCount())},
        {"mining", mining},
        {"diff_exact", exactValue(pool.difficulty())},
    });
}

value hostObject(const SystemUsage& usage, const AString& sw, int64_t now)
{
    const AString platform =
        SystemInfo::osNameText() + " " + SystemInfo::kernelText() + " " + SystemInfo::architectureText();
    return value(members{
        {"cpu", std::string(SystemInfo::cpuText())},
        {"arch", std::string(SystemInfo::architectureText())},
        {"platform", std::string(platform)},
        {"os", std::string(SystemInfo::distributionText())},
        {"ram", std::string(SystemInfo::ramTotalText())},
        {"vram", std::string(SystemInfo::vramTotalText())},
        {"timestamp", now},
        {"vram_used", uint64_t(usage.vramUsed)},
        {"vram_velt", uint64_t(usage.vramProcess)},
        {"ram_used", uint64_t(usage.ramUsed)},
        {"ram_velt", uint64_t(usage.ramProcess)},
        {"cpu_all", usage.cpuAll},
        {"cpu_velt", usage.cpuProcess},
        {"sw", std::string(sw)},
    });
}

value statsObject(const AppStatus& status, uint32_t miners, const AString& coins, const SystemUsage& usage)
{
    return value(members{
        {"version", "Veltra CLI " VELTRA_VERSION_TEXT},
        {"status", std::string(status.text)},
        {"miners", miners},
        {"uptime", status.uptime},
        {"pid", int32_t(getpid())},
        {"online", false},
        {"cloud", false},
        {"coins", std::string(coins)},
        {"accepted", 0},
        {"rejected", 0},
        {"ram", uint64_t(usage.ramProcess)},
        {"cpu", usage.cpuProcess},
    });
}

void addCoinSymbol(AString& coins, const AString& symbol)
{
    // Whole symbols: BTC is a coin of its own beside BTCZ.
    if (AString("," + coins + ",").contains("," + symbol + ","))
        return;
    if (!coins.empty())
        coins += ",";
    coins += symbol;
}

std::string APICommand::systemInfo()
{
    auto usage = SystemInfo::usage();
    return vtjs::stringify(
        replyEnvelope({hostObject(*usage, VELTRA_VERSION_TEXT, int64_t(std::time(nullptr)))}), 0);
}

std::string APICommand::sysinfoReport()
{
    auto usage = SystemInfo::usage();
    return vtjs::stringify(
        hostObject(*usage, "veltra-cli v" VELTRA_VERSION_TEXT, int64_t(std::time(nullptr))), 0);
}

namespace {

// What one board's entry of "/device" shows: its device object, and beside it the board's shares since
// start, as the metrics count them, and the verdicts on them by pool.
struct ListedDevice
{
    DeviceFacts facts;
    ShareCounts shares;
    std::vector<PoolVerdicts> verdicts;
    bool operator==(const ListedDevice&) const = default;
};

ListedDevice listedDevice(const std::shared_ptr<VT01Device>& board)
{
    const auto allocation = MininngManager::instance()->findAllocation(board.get());
    return ListedDevice{deviceFacts(*board, allocation.has_value(), allocationPool(allocation)),
                        boardShares(board), MininngManager::instance()->verdictsByPool(board->serial())};
}

// The JSON text of one board's entry.
std::string entryText(const ListedDevice& d)
{
    members object = deviceObject(d.facts).memberList();
    object.emplace_back("shares", value(members{{"accepted", d.shares.accepted},
                                                {"rejected", d.shares.rejected},
                                                {"dropped", d.shares.dropped}}));
    std::vector<value> byPool;
    for (const PoolVerdicts& p : d.verdicts)
        byPool.push_back(value(members{{"coin", std::string(p.coin)},
                                       {"pool", std::string(p.pool)},
                                       {"alien", p.alien},
                                       {"accepted", p.accepted},
                                       {"rejected", p.rejected}}));
    object.emplace_back("verdicts", value(std::move(byPool)));
    return vtjs::stringify(value(object), 0);
}

// The entries' texts of the last reply by board object (two boards may read the same serial): a board
// whose facts are those its text was made from gets that text again, so a reply costs the reading of
// the facts, not the writing of the JSON. Boards the last reply did not list are dropped; an object
// made later at a freed one's address only finds a text of other facts.
struct EntryCache
{
    struct Entry
    {
        ListedDevice facts;
        std::string text;
        uint64_t listedIn = 0; // the reply that last listed it
    };
    std::mutex lock;
    std::unordered_map<const VT01Device*, Entry> entries;
    uint64_t replies = 0;
};

// The reply envelope around the elements' texts, as replyEnvelope writes it with them.
std::string envelopeAround(const std::vector<const std::string*>& elements, size_t bytes)
{
    static const std::string empty = vtjs::stringify(replyEnvelope({}), 0); // ends in "[]}"
    std::string out;
    out.reserve(empty.size() + bytes + elements.size());
    out.append(empty, 0, empty.size() - 2);
    for (size_t i = 0; i < elements.size(); ++i) {
        if (i > 0)
            out += ',';
        out += *elements[i];
    }
    out.append(empty, empty.size() - 2);
    return out;
}

} // namespace

std::string APICommand::listDevices()
{
    static EntryCache cache;
    std::vector<std::pair<const VT01Device*, ListedDevice>> listed;
    for (const auto& board : openBoards())
        listed.emplace_back(board.get(), listedDevice(board));
    std::vector<const std::string*> texts;
    texts.reserve(listed.size());
    size_t bytes = 0;
    std::lock_guard<std::mutex> guard(cache.lock);
    const uint64_t reply = ++cache.replies;
    for (auto& [board, d] : listed) {
        EntryCache::Entry& e = cache.entries[board];
        if (e.listedIn == 0 || !(e.facts == d)) {
            e.text = entryText(d);
            e.facts = std::move(d);
        }
        e.listedIn = reply;
        texts.push_back(&e.text);
        bytes += e.text.size();
    }
    // The entries stay where they are while others go, so the texts are read after.
    std::erase_if(cache.entries, [&](const auto& e) { return e.second.listedIn != reply; });
    return envelopeAround(texts, bytes);
}

std::string APICommand::listPools()
{
    std::vector<value> pools;
    for (const auto& pool : StratumManager::connections())
        if (pool)
            pools.push_back(poolObject(*pool, MininngManager::instance()->isPoolInUse(pool.get())));
    return vtjs::stringify(replyEnvelope(std::move(pools)), 0);
}

std::string APICommand::stats()
{
    auto usage = SystemInfo::usage();
    AString coins;
    for (const auto& board : openBoards()) {
        if (const IStratum* pool = allocationPool(MininngManager::instance()->findAllocation(board.get())))
            addCoinSymbol(coins, pool->symbol());
    }
    const uint32_t miners = uint32_t(DeviceManager::countOnline(DeviceManager::ANY, DeviceManager::ANY));
    return vtjs::stringify(statsObject(AppState::status(), miners, coins, *usage), 0);
}
