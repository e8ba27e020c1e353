#include "vlib/loghistory.h"

#include <algorithm>

LogHistory::LogHistory(const LogHistory& other)
{
    std::lock_guard lock(other.mutex);
    entries = other.entries;
}

LogHistory& LogHistory::operator=(const LogHistory& other)
{
    if (this != &other) {
        std::scoped_lock lock(mutex, other.mutex);
        entries = other.entries;
    }
    return *this;
}

bool isStatusLevel(const AString& level)
{
    return !level.empty() && level.back() == ';';
}

void LogHistory::append(LogEntry entry, size_t limit)
{
    std::lock_guard lock(mutex);
    // The id stays the one handed out: a client that asks for the lines since it gets every line
    // after this one, instead of the whole history again for an id no entry carries any more.
    if (isStatusLevel(entry.level) && !entries.empty() && isStatusLevel(entries.back().level)) {
        entries.back().level = std::move(entry.level);
        entries.back().text = std::move(entry.text);
        return;
    }
    while (!entries.empty() && entries.size() >= std::max<size_t>(limit, 1))
        entries.pop_front();
    entries.push_back(std::move(entry));
}

LogHistory LogHistory::newest(size_t n) const
{
    std::lock_guard lock(mutex);
    size_t count = (n == 0 || n > entries.size()) ? entries.size() : n;
    return LogHistory(std::deque<LogEntry>(entries.rbegin(), entries.rbegin() + long(count)));
}

LogHistory LogHistory::since(const AString& id) const
{
    std::lock_guard lock(mutex);
    auto oldest = id.empty() ? entries.end()
                             : std::find_if(entries.begin(), entries.end(),
                                            [&](const LogEntry& e) { return e.id == id; });
    auto from = oldest == entries.end() ? entries.begin() : oldest + 1;
    return LogHistory(std::deque<LogEntry>(entries.rbegin(), std::make_reverse_iterator(from)));
}
