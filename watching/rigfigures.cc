#include "watching/rigfigures.h"

#include <algorithm>

#include "devices/devicemanager.h"
#include "devices/vt01device.h"
#include "mining/miningmanager.h"
#include "pools/istratum.h"
#include "pools/stratummanager.h"
#include "utils/appstate.h"
#include "vlib/stopwatch.h"

uint64_t CountKeeper::Entry::value() const
{
    uint64_t all = carried;
    for (const Source& s : sources)
        all += s.last;
    return all;
}

uint64_t CountKeeper::total(const std::string& key, const std::weak_ptr<const void>& source, uint64_t count)
{
    const size_t cut = std::min(key.rfind('\n'), key.size());
    std::lock_guard<std::mutex> guard(lock);
    return countHeld(entryOf(groups[key.substr(0, cut)], std::string_view(key).substr(cut)), source, count);
}

CountKeeper::Entry& CountKeeper::entryOf(Group& group, std::string_view last, size_t hint)
{
    if (hint < group.size() && group[hint].first == last)
        return group[hint].second;
    for (auto& [name, e] : group)
        if (name == last)
            return e;
    return group.emplace_back(last, Entry{}).second;
}

uint64_t CountKeeper::countHeld(Entry& e, const std::weak_ptr<const void>& source, uint64_t count)
{
    // Objects that are gone count what they counted last; their place is freed.
    std::erase_if(e.sources, [&](const Source& s) {
        if (!s.object.expired())
            return false;
        e.carried += s.last;
        return true;
    });
    auto same = std::find_if(e.sources.begin(), e.sources.end(), [&](const Source& s) {
        return !s.object.owner_before(source) && !source.owner_before(s.object);
    });
    if (same == e.sources.end())
        same = e.sources.insert(e.sources.end(), Source{source, 0});
    // Counts only grow: a lower one was read before the last one and came late (two scrapes at once).
    same->last = std::max(same->last, count);
    return e.value();
}

int64_t unixOfMonotonic(int64_t seconds)
{
    // The offset of the process's own start: no moment after it reads earlier than the start time
    // the metrics give, as two offsets whose seconds were cut at other moments could.
    static const int64_t offset = AppState::startTime() - AppState::startMonotonic();
    return offset + seconds;
}

namespace {

CountKeeper& keeper()
{
    static CountKeeper counts;
    return counts;
}

// The totals of the share counters of now under key, in ShareCounts' order, then those of the source's
// more counters, in one step of the keeper.
template <size_t N = 0>
std::array<uint64_t, 5 + N> carried(CountKeeper& counts, const std::string& key, const std::weak_ptr<const void>& source,
                                    const ShareCounts& now,
                                    const std::array<std::pair<const char*, uint64_t>, N>& more = {})
{
    std::array<std::pair<const char*, uint64_t>, 5 + N> parts{{{"\naccepted", now.accepted},
                                                              {"\nrejected", now.rejected},
                                                              {"\ndropped", now.dropped},
                                                              {"\nhashes", now.acceptedHashes},
                                                              {"\nmined", now.minedMs}}};
    std::copy(more.begin(), more.end(), parts.begin() + 5);
    return counts.totals<5 + N>(key, source, parts);
}

// The share counts among the totals carried returns.
template <size_t M>
ShareCounts sharesOf(const std::array<uint64_t, M>& t)
{
    return {t[0], t[1], t[2], t[3], t[4]};
}

// Unix seconds of a second of the board's clock; 0 for none (-1).
int64_t unixOf(int64_t boardSeconds)
{
    return boardSeconds < 0 ? 0 : unixOfMonotonic(boardSeconds);
}

std::string boardKey(const VT01Device& board)
{
    return "board\n" + std::string(board.serial());
}

struct BoardCounts
{
    ShareCounts shares;
    uint64_t resets = 0;
};

// The board's share and reset counts since start, its milliseconds mined read as minedMs, carried by
// the process-wide keeper under its serial.
BoardCounts boardCounts(const std::shared_ptr<VT01Device>& board, uint64_t minedMs)
{
    const auto t = carried<1>(keeper(), boardKey(*board), board,
                              {board->sharesAccepted.load(), board->sharesRejected.load(),
                               board->sharesDropped.load(), board->acceptedHashes.load(), minedMs},
                              {{{"\nresets", board->resets.load()}}});
    return {sharesOf(t), t[5]};
}

// The figures of the board whose snapshot is state.
BoardFigures boardFigures(const std::shared_ptr<VT01Device>& object, const BoardSnapshot& state)
{
    VT01Device& board = *object;
    BoardFigures b;
    b.serial = board.serial();
    const auto allocation = MininngManager::instance()->findAllocation(&board);
    const IStratum* pool = allocationPool(allocation);
    b.algorithm = miningAlgorithm(state, pool ? pool->algorithm() : AString());
    b.hashrate = state.hashrate;
    b.temperature = state.temperature;
    b.working = allocation.has_value() && state.busy;
    const IDevice::ShareReading reading = board.shareReading();
    b.miningSince = unixOf(reading.miningSince);
    b.lastFound = unixOf(board.lastFound);
    b.lastAccepted = unixOf(board.lastAccepted);
    b.lastRejected = unixOf(board.lastRejected);
    b.proven5 = reading.stats.rate5;
    const BoardCounts counts = boardCounts(object, reading.minedMs);
    b.resets = counts.resets;
    b.shares = counts.shares;
    return b;
}

// Calls each with every listed VT01 board whose published snapshot reads open and that snapshot (its
// uptime as published), in list order.
template <class Each>
void eachOpenBoard(const Each& each)
{
    for (auto& board : DeviceManager::devices()) {
        if (!board)
            continue;
        const BoardSnapshot state = board->published();
        if (state.open)
            each(board, state);
    }
}

} // namespace

ShareCounts boardShares(const std::shared_ptr<VT01Device>& board)
{
    return boardCounts(board, board->minedMs()).shares;
}

PoolFigures poolFigures(const std::shared_ptr<IStratum>& object, bool mining, CountKeeper& counts)
{
    IStratum& pool = *object;
    PoolFigures p;
    p.coin = pool.symbol();
    p.algorithm = pool.algorithm();
    p.url = pool.listedAddress();
    p.connected = pool.isConnected();
    p.mining = mining;
    p.difficulty = pool.difficulty();
    p.lastJobTime = pool.lastJobTime();
    const auto count = [](int n) { return uint64_t(std::max(n, 0)); };
    const std::string key = "pool\n" + std::string(p.coin) + "\n" + std::string(p.algorithm) + "\n" +
                            std::string(p.url);
    p.shares = sharesOf(carried(counts, key, object,
                                {count(pool.acceptedCount()), count(pool.rejectedCount()),
                                 count(pool.droppedShareCount())}));
    return p;
}

ShareCounts poolTotals(CountKeeper& counts)
{
    const auto t = counts.sums<3>("pool\n", {"\naccepted", "\nrejected", "\ndropped"});
    return {t[0], t[1], t[2]};
}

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
    eachOpenBoard([&](const std::shared_ptr<VT01Device>& board, const BoardSnapshot& state) {
        rig.boards.push_back(boardFigures(board, state));
    });
    for (const auto& pool : StratumManager::connections())
        if (pool)
            rig.pools.push_back(poolFigures(pool, MininngManager::instance()->isPoolInUse(pool.get()), keeper()));
    sumBoards(rig);
    rig.shares = poolTotals(keeper());
    rig.shares.acceptedHashes = keeper().sum("board\n", "\nhashes");
    return rig;
}

// The miner core is asked about a board only when there is one, so a report never creates it before
// start-up does.
std::vector<std::shared_ptr<VT01Device>> openBoards()
{
    std::vector<std::shared_ptr<VT01Device>> boards;
    eachOpenBoard([&](const std::shared_ptr<VT01Device>& board, const BoardSnapshot&) { boards.push_back(board); });
    return boards;
}
