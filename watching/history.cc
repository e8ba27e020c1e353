#include "watching/history.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <iterator>
#include <limits>

#include "devices/sharestats.h"
#include "vlib/json/vtjs.h"

namespace {

template <typename T> T saturated(uint64_t n)
{
    return T(std::min<uint64_t>(n, std::numeric_limits<T>::max()));
}

// Shares counted from before to now; a total below the one before (never the case for carried counts)
// counts from 0.
uint64_t since(uint64_t before, uint64_t now)
{
    return now >= before ? now - before : now;
}

void appendText(fmt::memory_buffer& out, const std::string& text)
{
    const std::string json = vtjs::stringify(vtjs::value(text), 0);
    out.append(json.data(), json.data() + json.size());
}

void append(fmt::memory_buffer& out, std::string_view text)
{
    out.append(text.data(), text.data() + text.size());
}

// A number as printf's "%f" writes it; whole numbers, the common case, without the float formatter.
void appendFixed(fmt::memory_buffer& out, double v)
{
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}.000000"), int64_t(v));
    else
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:f}"), v);
}

// A hash rate in 20 bits: a float's exponent and the top 12 bits of its fraction, rounded, so about 4
// significant digits; a negative or NaN rate is 0, a rate past a float's range its largest value.
uint32_t packRate(double rate)
{
    if (!(rate > 0))
        return 0;
    const uint32_t bits = std::bit_cast<uint32_t>(float(std::min<double>(rate, FLT_MAX)));
    return std::min<uint32_t>((bits + (1u << 10)) >> 11, 0x7F7FFFFFu >> 11);
}

double unpackRate(uint32_t code)
{
    return double(std::bit_cast<float>(code << 11));
}

constexpr uint32_t noSample = 0xFFFFF;

// The two 20-bit rates of a sample: the reported one in the low bits.
void storeRates(uint8_t out[5], uint32_t reported, uint32_t proven)
{
    const uint64_t both = uint64_t(proven) << 20 | reported;
    for (int i = 0; i < 5; ++i)
        out[i] = uint8_t(both >> (8 * i));
}

uint32_t loadRate(const uint8_t in[5], int which)
{
    uint64_t both = 0;
    for (int i = 4; i >= 0; --i)
        both = both << 8 | in[i];
    return uint32_t(both >> (20 * which)) & 0xFFFFF;
}

} // namespace

History::History(size_t boardsKept) : maxBoards(boardsKept), rig(std::make_unique<Ring>()) {}

double History::minuteProven(const ShareCounts& before, const ShareCounts& now)
{
    return provenRate(double(since(before.acceptedHashes, now.acceptedHashes)),
                      double(since(before.minedMs, now.minedMs)) / 1000);
}

void History::put(Ring& ring, int64_t minute, double hashrate, double proven, std::optional<double> temperature,
                  const ShareCounts& totals)
{
    if (ring.newestMinute >= 0 && minute <= ring.newestMinute)
        return; // the clock went back: the minute has its sample
    if (ring.newestMinute >= 0)
        for (int64_t m = std::max(ring.newestMinute + 1, minute - minutes + 1); m < minute; ++m)
            ring.samples[size_t(m % minutes)] = Sample{};
    Sample& s = ring.samples[size_t(minute % minutes)];
    storeRates(s.rates, packRate(hashrate), packRate(proven));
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

void History::remember(const std::string& serial, const ShareCounts& counted)
{
    std::erase_if(forgotten, [&](const auto& note) { return note.first == serial; });
    if (forgotten.size() >= forgottenKept)
        forgotten.erase(forgotten.begin());
    forgotten.emplace_back(serial, counted);
}

ShareCounts History::noted(const std::string& serial) const
{
    auto note = std::find_if(forgotten.begin(), forgotten.end(), [&](const auto& n) { return n.first == serial; });
    return note != forgotten.end() ? note->second : ShareCounts{};
}

History::Ring* History::newRing(const BoardFigures& board, int64_t minute)
{
    const std::string serial(board.serial);
    if (boards.size() >= maxBoards) {
        auto oldest = std::min_element(boards.begin(), boards.end(), [](const auto& a, const auto& b) {
            return a->newestMinute < b->newestMinute;
        });
        if (oldest == boards.end() || (*oldest)->newestMinute >= minute) {
            remember(serial, board.shares);
            return nullptr;
        }
        remember((*oldest)->serial, (*oldest)->counted);
        boards.erase(oldest);
    }
    auto ring = std::make_unique<Ring>();
    ring->serial = serial;
    ring->counted = noted(serial);
    std::erase_if(forgotten, [&](const auto& note) { return note.first == serial; });
    boards.push_back(std::move(ring));
    return boards.back().get();
}

void History::sample(int64_t now, const std::function<RigFigures()>& read)
{
    const int64_t minute = now / 60;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (minute == lastMinute)
            return;
        const bool first = lastMinute < 0;
        lastMinute = minute;
        if (first)
            return;
    }
    // The managers are read without the history's lock: the API's reader never waits on them.
    const RigFigures figures = read();
    std::lock_guard<std::mutex> guard(lock);
    ++samples;
    // Each board's proven rate is of its own time with work since its sample before; the rig's is theirs
    // added up, those left out of the history included.
    double rigProven = 0;
    // Boards with a ring first: each is of this minute before a newcomer looks for a ring to forget.
    std::vector<const BoardFigures*> newcomers;
    for (const BoardFigures& board : figures.boards) {
        auto ring = std::find_if(boards.begin(), boards.end(),
                                 [&](const auto& r) { return r->serial == std::string(board.serial); });
        if (ring == boards.end()) {
            newcomers.push_back(&board);
            continue;
        }
        const double proven = minuteProven((*ring)->counted, board.shares);
        rigProven += proven;
        (*ring)->algorithm = board.algorithm;
        put(**ring, minute, board.hashrate, proven, board.temperature, board.shares);
    }
    for (const BoardFigures* board : newcomers) {
        const double proven = minuteProven(noted(std::string(board->serial)), board->shares);
        rigProven += proven;
        if (Ring* ring = newRing(*board, minute)) {
            ring->algorithm = board->algorithm;
            put(*ring, minute, board->hashrate, proven, board->temperature, board->shares);
        }
    }
    put(*rig, minute, figures.hashrate, rigProven, figures.temperature, figures.shares);
}

void History::writeSamples(fmt::memory_buffer& out, const Ring& ring, int64_t from, int64_t to)
{
    out.push_back('[');
    bool any = false;
    for (int64_t m = std::max(from, ring.newestMinute - minutes + 1); m <= std::min(to, ring.newestMinute);
         ++m) {
        const Sample& s = ring.samples[size_t(m % minutes)];
        if (loadRate(s.rates, 0) == noSample)
            continue;
        if (any)
            out.push_back(',');
        any = true;
        fmt::format_to(std::back_inserter(out), FMT_COMPILE("{{\"time\":{},\"hashrate\":"), m * 60);
        appendFixed(out, unpackRate(loadRate(s.rates, 0)));
        append(out, ",\"proven\":");
        appendFixed(out, unpackRate(loadRate(s.rates, 1)));
        fmt::format_to(std::back_inserter(out),
                       FMT_COMPILE(",\"accepted\":{},\"rejected\":{},\"dropped\":{},\"temperature\":"),
                       s.accepted, s.rejected, s.dropped);
        if (s.temperatureTenths == INT16_MIN) {
            append(out, "null}");
        } else {
            // Tenths of a degree: the "%f" text of the number they stand for.
            const int t = s.temperatureTenths;
            fmt::format_to(std::back_inserter(out), FMT_COMPILE("{}{}.{}00000}}"), t < 0 ? "-" : "",
                           std::abs(t) / 10, std::abs(t) % 10);
        }
    }
    out.push_back(']');
}

std::string History::body(int64_t from, int64_t to) const
{
    fmt::memory_buffer out;
    append(out, "\"rig\":");
    writeSamples(out, *rig, from, to);
    append(out, ",\"devices\":[");
    bool any = false;
    for (const auto& ring : boards) {
        if (ring->newestMinute < from)
            continue;
        if (any)
            out.push_back(',');
        any = true;
        append(out, "{\"serial\":");
        appendText(out, ring->serial);
        append(out, ",\"algorithm\":");
        appendText(out, ring->algorithm);
        append(out, ",\"samples\":");
        writeSamples(out, *ring, from, to);
        out.push_back('}');
    }
    append(out, "]}");
    return fmt::to_string(out);
}

std::string History::json(int64_t now, int wanted) const
{
    const int64_t to = now / 60;
    const int64_t from = to - wanted + 1;
    std::string out = fmt::format("{{\"interval\":60,\"minutes\":{},\"now\":{},", wanted, now);
    std::lock_guard<std::mutex> guard(lock);
    if (lastBody.samples == samples && lastBody.from == from && lastBody.to == to)
        return out + lastBody.text;
    std::string text = body(from, to);
    out += text;
    // A large rig's whole day is not kept: its text would take many times the samples' memory.
    lastBody = {samples, from, to, text.size() <= keptBodyBytes ? std::move(text) : std::string()};
    if (lastBody.text.empty())
        lastBody.samples = ~uint64_t(0);
    return out;
}

size_t History::memoryBytes() const
{
    std::lock_guard<std::mutex> guard(lock);
    size_t bytes = sizeof(*this) + sizeof(Ring) + boards.capacity() * sizeof(boards[0]);
    for (const auto& ring : boards)
        bytes += sizeof(Ring) + ring->serial.capacity() + ring->algorithm.capacity();
    bytes += forgotten.capacity() * sizeof(forgotten[0]);
    for (const auto& note : forgotten)
        bytes += note.first.capacity();
    return bytes;
}

History& rigHistory()
{
    static History history;
    return history;
}
