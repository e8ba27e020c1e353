#include "api/reports.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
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

value deviceObject(IDevice& device, bool allocated, const IStratum* pool)
{
    const BoardSnapshot board = device.snapshot();
    const ShareStats proven = device.shareStats();
    const AString algo = miningAlgorithm(board, pool ? pool->algorithm() : AString());
    return value(members{
        {"serial", text(device.serial())},
        {"type", device.busType() == 0 ? "USB" : "Unk"},
        {"name", text(device.product())},
        {"version", firstWord(device.biosVersion())},
        {"firmware", "n/a"},
        {"lasterror", text(device.extraString().c_str())},
        {"working", board.busy},
        {"status", allocated && board.busy ? "Working" : "Idle"},
        {"allocation", pool ? std::string(pool->symbol()) : std::string("Unknown")},
        {"algo", algo.empty() ? std::string("Not programmed") : std::string(algo)},
        {"hashrate", board.hashrate},
        {"expected", board.nominalHashrate},
        {"temp", board.temperature},
        {"vcc", board.vccInt},
        {"vccaux", board.vccAux},
        {"power", 0},
        {"accepted", 0},
        {"rejected", 0},
        {"hw", 0},
        {"uptime", uint32_t(board.uptime)},
        {"proven_1m", proven.rate1},
        {"proven_5m", proven.rate5},
        {"proven_15m", proven.rate15},
    });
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

std::string APICommand::listDevices()
{
    std::vector<value> devices;
    for (const auto& board : openBoards()) {
        const auto allocation = MininngManager::instance()->findAllocation(board.get());
        // Beside the report's own members: the board's shares since start, as the metrics count them,
        // and the verdicts on them by pool.
        members object = deviceObject(*board, allocation.has_value(), allocationPool(allocation)).memberList();
        const ShareCounts shares = boardShares(board);
        object.emplace_back("shares", value(members{{"accepted", shares.accepted},
                                                    {"rejected", shares.rejected},
                                                    {"dropped", shares.dropped}}));
        std::vector<value> byPool;
        for (const PoolVerdicts& p : MininngManager::instance()->verdictsByPool(board->serial()))
            byPool.push_back(value(members{{"coin", std::string(p.coin)},
                                           {"pool", std::string(p.pool)},
                                           {"alien", p.alien},
                                           {"accepted", p.accepted},
                                           {"rejected", p.rejected}}));
        object.emplace_back("verdicts", value(std::move(byPool)));
        devices.push_back(value(object));
    }
    return vtjs::stringify(replyEnvelope(std::move(devices)), 0);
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
