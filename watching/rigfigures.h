// RigFigures: one reading of the boards and pools for the history and the metrics, taken from the same
// sources as the device and pool reports; share and reset counts carried on so that they never go down
// within a run (a board or pool whose object is made anew keeps counting on from where it was).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vlib/astring.h"

class VT01Device;

// Shares by how they ended.
struct ShareCounts
{
    uint64_t accepted = 0;
    uint64_t rejected = 0;
    uint64_t dropped = 0;
    bool operator==(const ShareCounts&) const = default;
};

struct BoardFigures
{
    AString serial;
    AString algorithm;   // empty when slot 0 holds none
    double hashrate = 0; // H/s, as the device report gives it
    double temperature = 0;
    bool working = false; // allocated and busy, the device report's "Working"
    uint64_t resets = 0;
    ShareCounts shares;
    bool operator==(const BoardFigures&) const = default;
};

struct PoolFigures
{
    AString url; // the pool report's "address"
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

// Running totals of counters whose source may start again at 0: a source that is another object than
// last time, or a count below the last one, adds the last count to what is carried.
class CountKeeper
{
public:
    // The total of the counter named key, whose source object now reads count. Any thread.
    uint64_t total(const std::string& key, const void* source, uint64_t count);
    // The sum of the totals of every counter whose key begins with prefix and ends with suffix, gone
    // sources included.
    uint64_t sum(const std::string& prefix, const std::string& suffix);

private:
    struct Entry
    {
        const void* source = nullptr;
        uint64_t carried = 0;
        uint64_t last = 0;
    };
    std::mutex lock;
    std::map<std::string, Entry> entries;
};

// The boards the reports and the figures show: listed, open VT01 boards, in list order.
std::vector<std::shared_ptr<VT01Device>> openBoards();
// Reads the open boards and the pools from their managers, counts carried by the process-wide keeper.
RigFigures readRig();
// Sets the rig's hash rate (the boards' sum) and temperature (the hottest board's) from its boards.
void sumBoards(RigFigures& rig);
