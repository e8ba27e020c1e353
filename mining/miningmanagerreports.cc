// The miner core's reports: the per-board text of key "s", the pool a board works for, the list
// sizes of the diagnostics dump.
#include <fmt/format.h>

#include <exception>

#include "devices/devicemanager.h"
#include "devices/vt01device.h"
#include "mining/miningmanager.h"
#include "pools/istratum.h"
#include "utils/format.h"
#include "vlib/logging.h"

namespace {

// "Allocation: ..." of one board.
AString allocationText(const std::optional<DeviceAllocation>& a)
{
    if (!a)
        return "None";
    AString text = a->temporary ? "(temporary) " : "";
    IStratum* pool = a->poolEntry ? a->poolEntry->stratum.get() : nullptr;
    text += fmt::format(
        "algo: {}, pool: {}; StratumJob: ", pool ? printableText(pool->algorithm()) : AString("n/a"),
        pool ? printableText(pool->symbol()) : AString("n/a"));
    std::shared_ptr<StratumJob> job = pool ? pool->currentJob() : nullptr;
    return text + (job ? printableText(job->jobId) : AString("no"));
}

// One board's block of the report, ending in a line feed; the board's state comes from its snapshot.
AString boardText(VT01Device& b, const std::optional<DeviceAllocation>& allocation)
{
    AString text = fmt::format("VT01 [{}] at USB {} @ {} ", printableText(b.serial()), b.portPath(),
                               linkSpeedText(b.linkSpeed(), "!!Slow!!"));
    const BoardSnapshot state = b.snapshot();
    if (!state.open)
        return text + "- Offline\n";
    text += "- Online";
    text += state.busy ? ", working" : !state.configured ? ", in-config" : ", idle";
    text += "\n  Allocation: " + allocationText(allocation);
    text += "\n  Device: ";
    if (!state.algo)
        return text + "Not configured\n";
    const uint16_t version = state.versionWord;
    text += fmt::format("{} v{:x}.{:02x}; Job: ", state.algo, version >> 8, version & 0xFF);
    const auto& job = state.job;
    text += job ? fmt::format("{}/{}", printableText(job->jobId), job->extranonce2) : AString("no");
    return text + "\n  dev.sig: " + state.statusSignature + "\n";
}

} // namespace

AString MininngManager::printDevices() const
{
    logDebug("MininngManager::printDevices()");
    AString text;
    try {
        for (const auto& board : miners()) {
            if (!DeviceManager::contains(board.get()))
                continue;
            if (!text.empty())
                text += "\n";
            AString block = boardText(*board, findAllocation(board.get()));
            text += block;
            // One message per board: a single line would be cut at the log's line limit.
            logDebug("{}", block);
        }
    } catch (const std::exception& e) {
        logError("MininngManager::printDevices() {}", e.what());
    } catch (...) {
        logError("MininngManager::printDevices() unknown exception");
    }
    if (text.empty())
        logDebug("{}", text);
    return text;
}

AString MininngManager::poolSymbolOf(const IDevice* board) const
{
    const IStratum* pool = allocationPool(findAllocation(board));
    return pool ? pool->symbol() : AString();
}

void MininngManager::diagPrint() const
{
    Sizes s = sizes();
    logDebug("MininngManager::diagPrint()");
    logDebug("_miners.size {}", s.miners);
    logDebug("_stratums.size {}", s.stratums);
    logDebug("_dispatchedJobs.size {}", s.dispatched);
    logDebug("_deviceAllocation.size {}", s.allocations);
}
