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

    // Remembers at most maxBoards boards; a new serial beyond them forgets the one sampled longest ago.
    explicit History(size_t maxBoards = defaultBoards);

    // Takes a sample when the clock (unix seconds) entered a minute since the last one, reading the rig
    // only then; the first call only notes the minute. The shares of a sample are those counted since
    // the sample before, its time the end of the minute.
    void sample(int64_t now, const std::function<RigFigures()>& read);
    // The samples of the last minutes (1-1440) up to now as the "/history" JSON text, oldest first.
    std::string json(int64_t now, int minutes) const;
    // The bytes the samples take: the rings and their texts (not the reply text kept for readers).
    size_t memoryBytes() const;

private:
    // 10 bytes: a 24-hour ring of 64 boards and the rig stays under 1 MiB. Counts in one minute stop at
    // their type's largest value; a NaN hash rate marks a minute without sample.
    struct [[gnu::packed]] Sample
    {
        float hashrate = NAN;
        int16_t temperatureTenths = 0; // INT16_MIN: none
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

    // Writes the sample of minute (its time / 60) from totals into ring, marking skipped minutes empty.
    static void put(Ring& ring, int64_t minute, double hashrate, std::optional<double> temperature,
                    const ShareCounts& totals);
    Ring& boardRing(const BoardFigures& board);
    static void writeSamples(fmt::memory_buffer& out, const Ring& ring, int64_t from, int64_t to);
    // The reply from its "rig" member on, for the minutes from to to (minute indexes).
    std::string body(int64_t from, int64_t to) const;

    const size_t maxBoards;
    mutable std::mutex lock;
    int64_t lastMinute = -1;
    std::unique_ptr<Ring> rig;
    std::vector<std::unique_ptr<Ring>> boards; // in the order first seen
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
