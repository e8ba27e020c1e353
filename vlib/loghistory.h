// LogHistory: the bounded in-memory record of recent log lines that the "log" command hands out.
#pragma once

#include <deque>
#include <mutex>

#include "vlib/astring.h"

// True for the level of a status line: one ending in ";".
bool isStatusLevel(const AString& level);

// One logged line, without colour codes and line end.
struct LogEntry
{
    AString level; // as passed to writeLog, a trailing ";" included
    AString text;  // begins with the bracketed time stamp when time stamps are on
    AString id;    // checksum of the text the entry was appended with: equal texts share an id
};

// Entries under their own lock. The process-wide history keeps the oldest entry first; the copies
// it hands out keep the newest first and carry a lock of their own.
class LogHistory
{
public:
    std::deque<LogEntry> entries;
    mutable std::mutex mutex;

    LogHistory() = default;
    explicit LogHistory(std::deque<LogEntry> e) : entries(std::move(e)) {}
    LogHistory(const LogHistory& other);
    LogHistory& operator=(const LogHistory& other);

    // Appends an entry after dropping the oldest ones, so that at most limit (at least 1) remain. A
    // status entry (level ending in ";") that follows a status entry takes its level and text instead,
    // keeping its id and place: a run of status lines is one entry, as on the console.
    void append(LogEntry entry, size_t limit);
    // The n newest entries, newest first; n == 0 gives all.
    LogHistory newest(size_t n) const;
    // The entries newer than the oldest entry with this id, newest first; all when the id is empty
    // or not present, none when it is the newest entry's.
    LogHistory since(const AString& id) const;
};
