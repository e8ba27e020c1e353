// RigFigures: one reading of the boards and pools for the history and the metrics, taken from the same
// sources as the device and pool reports; share and reset counts carried on so that they never go down
// within a run (a board or pool whose object is made anew keeps counting on from where it was). A board
// is its serial; a pool is its entry in the pool list (coin, algorithm and the address it is listed at),
// never the host its next connect uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vlib/astring.h"

class VT01Device;

// Shares by how they ended.
struct ShareCounts
{
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t dropped = 0;
    // The hashes the accepted shares stand for (a board's; the rig's: its boards', gone ones included).
    uint64_t acceptedHashes = 0;
    // A board's: the milliseconds it held work from a pool, which its proven rates are over; 0 for a pool
    // and the rig.
    uint64_t minedMs = 0;
    bool operator==(const ShareCounts&) const = default;
};

struct BoardFigures
{
    AString serial;
    AString algorithm;   // what it mines for its pool (miningAlgorithm); empty when slot 0 holds none
    double hashrate = 0; // H/s, as the device report gives it
    double temperature = 0;
    bool working = false; // allocated and busy, the device report's "Working"
    // Unix seconds since the board holds work from a pool without a break (IDevice::miningSince); 0: it
    // holds none.
    int64_t miningSince = 0;
    // Unix seconds of its newest share found, accepted and rejected; 0: none.
    int64_t lastFound = 0, lastAccepted = 0, lastRejected = 0;
    double proven5 = 0; // H/s, what its accepted shares prove over 5 minutes, as /device's "proven_5m"
    uint64_t resets = 0;
    ShareCounts shares;
    bool operator==(const BoardFigures&) const = default;
};

struct PoolFigures
{
    AString coin;
    AString algorithm;
    AString url; // the address the pool is listed at
    bool connected = false;
    bool mining = false; // a board works for it
    double difficulty = 0;
    int64_t lastJobTime = 0; // unix seconds of its newest job; 0 before the first
    ShareCounts shares;
    bool operator==(const PoolFigures&) const = default;
};

struct RigFigures
{
    std::vector<BoardFigures> boards;
    std::vector<PoolFigures> pools;
    double hashrate = 0;               // the boards' sum
    std::optional<double> temperature; // the hottest board's; none without boards
    ShareCounts shares;                // the pools' sum, pools gone from the list included
    bool operator==(const RigFigures&) const = default;
};

// Running totals of counters whose source objects may be made anew, each counting from 0: a counter's
// total is what each of its source objects counted, every object counted once, however the reads of
// two objects alternate. An object's count only grows: a read below its last came late (two readers at
// once) and changes nothing.
class CountKeeper
{
public:
    // The total of the counter named key, whose source object now reads count. Any thread.
    uint64_t total(const std::string& key, const std::weak_ptr<const void>& source, uint64_t count);
    // The same for several counters of one source in one step: counter i is named key + parts[i].first
    // (a line break, then a name without one) and reads parts[i].second; its total comes back at i.
    template <size_t N>
    std::array<uint64_t, N> totals(const std::string& key, const std::weak_ptr<const void>& source,
                                   const std::array<std::pair<const char*, uint64_t>, N>& parts)
    {
        std::array<uint64_t, N> out{};
        std::lock_guard<std::mutex> guard(lock);
        Group& group = groups[key];
        for (size_t i = 0; i < N; ++i)
            out[i] = countHeld(entryOf(group, parts[i].first, i), source, parts[i].second);
        return out;
    }
    // The sum of the totals of every counter whose key begins with prefix and whose last line, with
    // its line break, is suffix ("\naccepted"), gone sources included.
    uint64_t sum(const std::string& prefix, const std::string& suffix) { return sums<1>(prefix, {suffix})[0]; }
    // The same sum for each of several suffixes, at its place, in one pass over the counters.
    template <size_t N>
    std::array<uint64_t, N> sums(const std::string& prefix, const std::array<std::string_view, N>& suffixes)
    {
        std::array<uint64_t, N> all{};
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [base, group] : groups) {
            // A prefix within the base takes the whole group; a longer one is matched name by name.
            const bool whole = base.starts_with(prefix);
            if (!whole && (prefix.size() <= base.size() || !prefix.starts_with(base)))
                continue;
            for (const auto& [last, e] : group) {
                if (!whole && !std::string_view(last).starts_with(std::string_view(prefix).substr(base.size())))
                    continue;
                for (size_t i = 0; i < N; ++i)
                    if (last == suffixes[i])
                        all[i] += e.value();
            }
        }
        return all;
    }

private:
    struct Source
    {
        std::weak_ptr<const void> object; // an object that is gone is never taken for a new one
        uint64_t last = 0;
    };
    struct Entry
    {
        uint64_t carried = 0; // the counts of sources that are gone
        std::vector<Source> sources;
        uint64_t value() const;
    };
    // The counters whose names share all but their last line (a board's, a pool's), each by that last
    // line with its line break: a reading of one source finds its counters in one lookup.
    using Group = std::vector<std::pair<std::string, Entry>>;
    // The counter of that last line in the group, made when new; looked for first at place hint (a
    // source's counters are read in the same order each time).
    static Entry& entryOf(Group& group, std::string_view last, size_t hint = 0);
    // The counter's total once its source reads count; the lock held.
    static uint64_t countHeld(Entry& e, const std::weak_ptr<const void>& source, uint64_t count);

    std::mutex lock;
    std::unordered_map<std::string, Group> groups;
};

// Unix seconds of a second of the monotonic clock the boards read, by the one offset of the process's
// start: a step of the wall clock later moves no start and no age.
int64_t unixOfMonotonic(int64_t seconds);

class IStratum;

// The figures of the pool, its counts carried by counts under its entry in the pool list.
PoolFigures poolFigures(const std::shared_ptr<IStratum>& pool, bool mining, CountKeeper& counts);
// The sum of every pool's carried counts, pools gone from the list included.
ShareCounts poolTotals(CountKeeper& counts);
// The board's share counts since start, carried by the process-wide keeper under its serial.
ShareCounts boardShares(const std::shared_ptr<VT01Device>& board);
// The boards the reports and the figures show: listed VT01 boards whose snapshot reads open, in list order.
std::vector<std::shared_ptr<VT01Device>> openBoards();
// Reads the open boards (their snapshots, share statistics and time mined: no board's transfer is
// waited on) and the pools from their managers, counts carried by the process-wide keeper.
RigFigures readRig();
// Sets the rig's hash rate (the boards' sum) and temperature (the hottest board's) from its boards.
void sumBoards(RigFigures& rig);
