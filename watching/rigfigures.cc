#include "watching/rigfigures.h"

#include <algorithm>

#include "devices/devicemanager.h"
#include "devices/vt01device.h"
#include "mining/miningmanager.h"
#include "pools/istratum.h"
#include "pools/stratummanager.h"

uint64_t CountKeeper::total(const std::string& key, const void* source, uint64_t count)
{
    std::lock_guard<std::mutex> guard(lock);
    Entry& e = entries[key];
    if (source != e.source || count < e.last) {
        e.carried += e.last;
        e.source = source;
    }
    e.last = count;
    return e.carried + count;
}

uint64_t CountKeeper::sum(const std::string& prefix, const std::string& suffix)
{
    std::lock_guard<std::mutex> guard(lock);
    uint64_t all = 0;
    for (const auto& [key, e] : entries)
        if (key.starts_with(prefix) && key.ends_with(suffix))
            all += e.carried + e.last;
    return all;
}

namespace {

CountKeeper& keeper()
{
    static CountKeeper counts;
    return counts;
}

ShareCounts carried(const std::string& key, const void* source, const ShareCounts& now)
{
    return {keeper().total(key + "\naccepted", source, now.accepted),
            keeper().total(key + "\nrejected", source, now.rejected),
            keeper().total(key + "\ndropped", source, now.dropped)};
}

BoardFigures boardFigures(VT01Device& board)
{
    BoardFigures b;
    b.serial = board.serial();
    const char* algo = board.algoName(0);
    b.algorithm = algo ? algo : "";
    b.hashrate = board.hashrate(0);
    b.temperature = board.temperature(0);
    b.working = MininngManager::instance()->findAllocation(&board).has_value() && board.isBusy(0);
    const std::string key = "board\n" + std::string(b.serial);
    b.resets = keeper().total(key + "\nresets", &board, board.resets.load());
    b.shares = carried(
        key, &board, {board.sharesAccepted.load(), board.sharesRejected.load(), board.sharesDropped.load()});
    return b;
}

PoolFigures poolFigures(IStratum& pool)
{
    PoolFigures p;
    p.url = pool.currentHost();
    p.connected = pool.isConnected();
    p.mining = MininngManager::instance()->isPoolInUse(&pool);
    p.difficulty = pool.difficulty();
    p.lastJobTime = pool.lastJobTime();
    const auto count = [](int n) { return uint64_t(std::max(n, 0)); };
    p.shares =
        carried("pool\n" + std::string(p.url), &pool,
                {count(pool.acceptedCount()), count(pool.rejectedCount()), count(pool.droppedShareCount())});
    return p;
}

} // namespace

void sumBoards(RigFigures& rig)
{
    rig.hashrate = 0;
    rig.temperature.reset();
    for (const BoardFigures& b : rig.boards) {
        rig.hashrate += b.hashrate;
        rig.temperature = std::max(rig.temperature.value_or(b.temperature), b.temperature);
    }
}

RigFigures readRig()
{
    RigFigures rig;
    for (const auto& board : openBoards())
        rig.boards.push_back(boardFigures(*board));
    for (const auto& pool : StratumManager::connections())
        if (pool)
            rig.pools.push_back(poolFigures(*pool));
    sumBoards(rig);
    rig.shares = {keeper().sum("pool\n", "\naccepted"), keeper().sum("pool\n", "\nrejected"),
                  keeper().sum("pool\n", "\ndropped")};
    return rig;
}

// The miner core is asked about a board only when there is one, so a report never creates it before
// start-up does.
std::vector<std::shared_ptr<VT01Device>> openBoards()
{
    std::vector<std::shared_ptr<VT01Device>> boards;
    for (auto& board : DeviceManager::devices())
        if (board && board->isOpen())
            boards.push_back(std::move(board));
    return boards;
}
