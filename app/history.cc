/*
 * Keeps a per-minute record of the rig's and each board's hashrate, temperature and share counts
 * in fixed rings indexed by minute modulo minutes, and writes a window of them as JSON. sample()
 * takes at most one reading per new minute and hands it to put(), once for the rig's ring and once
 * per board through boardRing(). json() reads the same rings. One mutex guards all of them, but
 * the figures are read before it is taken.
 */
#include "app/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "vlib/json/vtjs.h"

namespace {

// Narrows a count to T, stopping at T's maximum: 70000 accepted shares in a minute become 65535 as
// uint16_t, and 300 rejects become 255 as uint8_t.
template <typename T> T saturated(uint64_t n)
{
    return T(std::min<uint64_t>(n, std::numeric_limits<T>::max()));
}

// Shares counted from before to now; a total below the one before (never the case for carried counts)
// counts from 0.
uint64_t since(uint64_t before, uint64_t now)
{
    // Before 10 and now 13 give 3; now 5 after a counter reset gives 5.
    return now >= before ? now - before : now;
}

void appendText(std::string& out, const std::string& text)
{
    out += vtjs::stringify(vtjs::value(text), 0);
}

} // namespace

History::History(size_t boardsKept) : maxBoards(boardsKept), rig(std::make_unique<Ring>()) {}

void History::put(Ring& ring, int64_t minute, double hashrate, std::optional<double> temperature,
                  const ShareCounts& totals)
{
    if (ring.newestMinute >= 0 && minute <= ring.newestMinute)
        return; // the clock went back: the minute has its sample
    // Skipped minutes are cleared so that a slot from a lap ago does not reappear: newest 100 and
    // minute 103 clear 101 and 102. A gap longer than the ring clears only its other slots.
    if (ring.newestMinute >= 0)
        for (int64_t m = std::max(ring.newestMinute + 1, minute - minutes + 1); m < minute; ++m)
            ring.samples[size_t(m % minutes)] = Sample{};
    Sample& s = ring.samples[size_t(minute % minutes)];
    s.hashrate = float(hashrate);
    // Tenths of a degree, rounded (45.67 becomes 457) and clamped above INT16_MIN, which alone
    // marks a missing temperature.
    s.temperatureTenths =
        temperature
            ? int16_t(std::clamp(std::lround(*temperature * 10), long(INT16_MIN + 1), long(INT16_MAX)))
            : int16_t(INT16_MIN);
    s.accepted = saturated<uint16_t>(since(ring.counted.accepted, totals.accepted));
    s.rejected = saturated<uint8_t>(since(ring.counted.rejected, totals.rejected));
    s.dropped = saturated<uint8_t>(since(ring.counted.dropped, totals.dropped));
    ring.counted = totals;
    ring.newestMinute = minute;
}

History::Ring& History::boardRing(const BoardFigures& board)
{
    for (auto& ring : boards)
        if (ring->serial == std::string(board.serial))
            return *ring;
    // At capacity, the ring whose newest minute is oldest goes. The emptiness check keeps
    // min_element and erase off an empty list when the limit is 0.
    if (boards.size() >= maxBoards && !boards.empty()) {
        auto oldest = std::min_element(boards.begin(), boards.end(), [](const auto& a, const auto& b) {
            return a->newestMinute < b->newestMinute;
        });
        boards.erase(oldest);
    }
    boards.push_back(std::make_unique<Ring>());
    boards.back()->serial = board.serial;
    return *boards.back();
}

void History::sample(int64_t now, const std::function<RigFigures()>& read)
{
    const int64_t minute = now / 60;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (minute == lastMinute)
            return;
        // The first call only notes its minute, so the first sample is taken at the next minute
        // boundary.
        const bool first = lastMinute < 0;
        lastMinute = minute;
        if (first)
            return;
    }
    // The managers are read without the history's lock: the API's reader never waits on them.
    const RigFigures figures = read();
    std::lock_guard<std::mutex> guard(lock);
    put(*rig, minute, figures.hashrate, figures.temperature, figures.shares);
    for (const BoardFigures& board : figures.boards) {
        Ring& ring = boardRing(board);
        ring.algorithm = board.algorithm;
        put(ring, minute, board.hashrate, board.temperature, board.shares);
    }
}

void History::writeSamples(std::string& out, const Ring& ring, int64_t from, int64_t to)
{
    out += '[';
    bool any = false;
    // Only minutes that are both inside the window and still held by the ring; a window reaching
    // past the newest minute is cut back to it.
    for (int64_t m = std::max(from, ring.newestMinute - minutes + 1); m <= std::min(to, ring.newestMinute);
         ++m) {
        const Sample& s = ring.samples[size_t(m % minutes)];
        // A slot whose hashrate is NaN holds no reading and is left out.
        if (std::isnan(s.hashrate))
            continue;
        if (any)
            out += ',';
        any = true;
        fmt::format_to(std::back_inserter(out),
                       "{{\"time\":{},\"hashrate\":{:f},\"accepted\":{},\"rejected\":{},\"dropped\":{},"
                       "\"temperature\":",
                       m * 60, double(s.hashrate), s.accepted, s.rejected, s.dropped);
        if (s.temperatureTenths == INT16_MIN)
            out += "null}";
        else
            fmt::format_to(std::back_inserter(out), "{:f}}}", s.temperatureTenths / 10.0);
    }
    out += ']';
}

std::string History::json(int64_t now, int wanted) const
{
    const int64_t to = now / 60;
    // The window's first minute: now 6000 and 60 wanted give minutes 41 to 100.
    const int64_t from = to - wanted + 1;
    std::string out = fmt::format("{{\"interval\":60,\"minutes\":{},\"now\":{},\"rig\":", wanted, now);
    std::lock_guard<std::mutex> guard(lock);
    writeSamples(out, *rig, from, to);
    out += ",\"devices\":[";
    bool any = false;
    for (const auto& ring : boards) {
        // A board with nothing inside the window is left out entirely.
        if (ring->newestMinute < from)
            continue;
        if (any)
            out += ',';
        any = true;
        out += "{\"serial\":";
        appendText(out, ring->serial);
        out += ",\"algorithm\":";
        appendText(out, ring->algorithm);
        out += ",\"samples\":";
        writeSamples(out, *ring, from, to);
        out += '}';
    }
    out += "]}";
    return out;
}

size_t History::memoryBytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    // An estimate: the History, the rig's ring, the room for the board pointers, and each board's
    // ring and strings.
    size_t bytes = sizeof(*this) + sizeof(Ring) + boards.capacity() * sizeof(boards[0]);
    for (const auto& ring : boards)
        bytes += sizeof(Ring) + ring->serial.capacity() + ring->algorithm.capacity();
    return bytes;
}

History& rigHistory()
{
    static History history;
    return history;
}
