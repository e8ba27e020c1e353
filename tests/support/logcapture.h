// LogCapture: the log lines written while it lives, oldest first, taken from the log history (which
// keeps every line while a capture exists), with the console kept quiet.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vlib/logging.h"

using LogLines = std::vector<std::pair<AString, AString>>; // level, text; oldest first

class LogCapture
{
public:
    LogCapture() : wasQuiet(logQuiet)
    {
        logHistoryLimit = 1000000;
        logQuiet = true;
        start = copyLogHistory(0).entries.size();
    }
    ~LogCapture() { logQuiet = wasQuiet; }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const
    {
        const auto all = copyLogHistory(0).entries; // newest first
        return std::vector<LogEntry>(all.rend() - (all.size() - start), all.rend());
    }
    // Each line as its text alone.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> lines;
        for (const LogEntry& entry : entries())
            lines.push_back(entry.text);
        return lines;
    }
    // Each line as "level|text".
    std::vector<std::string> leveled() const
    {
        std::vector<std::string> lines;
        for (const LogEntry& entry : entries())
            lines.push_back(entry.level + "|" + entry.text);
        return lines;
    }
    // Each line as (level, text).
    LogLines lines() const
    {
        LogLines found;
        for (const LogEntry& entry : entries())
            found.emplace_back(entry.level, entry.text);
        return found;
    }
    // The texts, each followed by a line end.
    AString text() const
    {
        AString all;
        for (const LogEntry& entry : entries())
            all += entry.text + "\n";
        return all;
    }

private:
    bool wasQuiet;
    size_t start = 0;
};
