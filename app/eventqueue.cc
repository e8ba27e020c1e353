/*
 * Keeps the shared static event queue: post appends under the mutex, poll reads the last drain
 * time and calls flush once the period has passed, and flush swaps the events out and discards
 * them.
 */
#include "app/eventqueue.h"

#include <ctime>

#include "devices/idevice.h"

void EventQueue::post(const IDevice* device, const void* context, const ByteArray& bytes)
{
    if (!device || !context || bytes.empty())
        return;
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    event["tm"] = static_cast<uint64_t>(std::time(nullptr));
    event["did"] = device->serial();
    event["header"] = bytes.toHex();
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
}

void EventQueue::flush(int64_t now)
{
    // Declared before the lock, so the swapped-out events are destroyed after the mutex is
    // released.
    std::deque<nlohmann::ordered_json> drained;
    std::lock_guard lock(mutex);
    lastDrain = now;
    drained.swap(events);
}

void EventQueue::poll(int64_t now)
{
    int64_t last;
    {
        std::lock_guard lock(mutex);
        last = lastDrain;
    }
    // The initial lastDrain of min/2 keeps this subtraction from overflowing while still exceeding
    // 299 on the first poll.
    if (now - last > drainPeriodSec)
        flush(now);
}

size_t EventQueue::pending()
{
    std::lock_guard lock(mutex);
    return events.size();
}

std::vector<std::string> EventQueue::pendingTexts()
{
    std::lock_guard lock(mutex);
    std::vector<std::string> texts;
    for (const auto& event : events)
        texts.push_back(event.dump());
    return texts;
}
