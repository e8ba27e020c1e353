// EventQueue: device events as small JSON objects, drained by the main loop every five minutes.
// Nothing posts events yet; the queue is the hook the main loop pumps.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vlib/bytearray.h"

class IDevice;

class EventQueue
{
public:
    static constexpr int64_t drainPeriodSec = 299;

    // Appends {"tm", "did", "header"} when the device and the context are given and bytes is not empty.
    static void post(const IDevice* device, const void* context, const ByteArray& bytes);
    // Drops every pending event and remembers now (monotonic seconds) as the last drain.
    static void flush(int64_t now);
    // Flushes when more than 299 s passed since the last drain (so the first poll drains).
    static void poll(int64_t now);
    static size_t pending();
    // The pending events as compact JSON texts, oldest first.
    static std::vector<std::string> pendingTexts();

private:
    static inline std::mutex mutex;
    // Ordered: the members are written in the order they were set, not sorted.
    static inline std::deque<nlohmann::ordered_json> events;
    static inline int64_t lastDrain = std::numeric_limits<int64_t>::min() / 2; // never drained
};
