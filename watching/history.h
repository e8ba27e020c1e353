// History: one sample a minute over the last 24 hours for the whole rig and for each board (by serial),
// in rings of fixed size kept in memory only: a restart starts empty. The main loop samples it, the
// API's worker reads it; each operation takes the history's own lock.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "watching/rigfigures.h"

class History
{
public:
    static constexpr int minutes = 1440;
    static constexpr size_t defaultBoards = 64;

    // Counts remembered of boards forgotten, or left out while the history is full.
    static constexpr size_t forgottenKept = 256;

    // Remembers at most maxBoards boards. A new serial beyond them forgets the board sampled longest
    // ago, but never one sampled this minute: while every ring is of this minute, the newcomer is left
    // out. A board that gets a ring again counts on from its count when it was forgotten or last left
    // out (one never seen counts from 0).
    explicit History(size_t maxBoards = defaultBoards);

    // Takes a sample when the clock (unix seconds) entered a minute since the last one, reading the rig
    // only then; the first call only notes the minute. The shares of a sample are those counted since
    // the sample before, a board's proven rate the hashes they stand for over the seconds it held work
    // since then (minedMs; 0 when it held none), the rig's the sum of its boards', and its time the end
    // of the minute.
    void sample(int64_t now, const std::function<RigFigures()>& read);
    // The samples of the last minutes (1-1440) up to now as the "/history" JSON text, oldest first.
    std::string json(int64_t now, int minutes) const;
    // The bytes the samples take: the rings and their texts (not the reply text kept for readers).
    size_t memoryBytes() const;

private:
    // 11 bytes: a 24-hour ring of 64 boards and the rig stays under 1 MiB. The reported and the proven
    // hash rate take 20 bits each (packRate); counts in one minute stop at their type's largest value.
    struct [[gnu::packed]] Sample
    {
        uint8_t rates[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}; // all ones: a minute without sample
        int16_t temperatureTenths = 0;                     // INT16_MIN: none
        uint16_t accepted = 0;
        uint8_t rejected = 0;
        uint8_t dropped = 0;
    };
    struct Ring
    {
        std::string serial;
        std::string algorithm;
        int64_t newestMinute = -1; // the minute index (time / 60) of the newest sample; -1: none
        ShareCounts counted;       // the totals at the newest sample
        std::array<Sample, minutes> samples;
    };

    // The rate the hashes accepted from before to now prove over the time mined from before to now.
    static double minuteProven(const ShareCounts& before, const ShareCounts& now);
    // Writes the sample of minute (its time / 60) from totals into ring, marking skipped minutes empty.
    static void put(Ring& ring, int64_t minute, double hashrate, double proven, std::optional<double> temperature,
                    const ShareCounts& totals);
    // The counts noted for a board without a ring; none for a serial never noted.
    ShareCounts noted(const std::string& serial) const;
    // A ring for a board that has none, made when there is room or a ring not of this minute to
    // forget; null when the board is left out.
    Ring* newRing(const BoardFigures& board, int64_t minute);
    // Notes the counts of a board without a ring, for when it gets one; the oldest note goes beyond
    // forgottenKept.
    void remember(const std::string& serial, const ShareCounts& counted);
    static void writeSamples(fmt::memory_buffer& out, const Ring& ring, int64_t from, int64_t to);
    // The reply from its "rig" member on, for the minutes from to to (minute indexes).
    std::string body(int64_t from, int64_t to) const;

    const size_t maxBoards;
    mutable std::mutex lock;
    int64_t lastMinute = -1;
    std::unique_ptr<Ring> rig;
    std::vector<std::unique_ptr<Ring>> boards; // in the order first seen
    std::vector<std::pair<std::string, ShareCounts>> forgotten; // oldest note first
    // The samples change once a minute while readers may ask every second: the body last written, when
    // at most keptBodyBytes long, stays until the next sample or a reader that wants other minutes.
    static constexpr size_t keptBodyBytes = 2 << 20;
    struct Body
    {
        uint64_t samples = ~uint64_t(0);
        int64_t from = -1;
        int64_t to = -1;
        std::string text;
    };
    uint64_t samples = 0; // samples taken
    mutable Body lastBody;
};

// The process's history, which the main loop samples and "/history" reads.
History& rigHistory();
