// LogTail: the log lines written since the previous look, for tests that check what was logged.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "vlib/logging.h"

class LogTail
{
public:
    // Starts at the current end of the history (kept in memory from now on, time stamps off).
    LogTail()
    {
        logTimestamps = false;
        if (logHistoryLimit < 2000)
            logHistoryLimit = 2000;
        newLines();
    }

    // The lines since the previous call, oldest first.
    std::vector<std::string> newLines()
    {
        LogHistory h = logHistorySince(_mark);
        std::vector<std::string> lines;
        for (auto it = h.entries.rbegin(); it != h.entries.rend(); ++it)
            lines.push_back(it->text);
        if (!h.entries.empty())
            _mark = h.entries.front().id;
        return lines;
    }

    // How many of the lines contain the text.
    static int count(const std::vector<std::string>& lines, const std::string& text)
    {
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }

private:
    AString _mark = "none";
};
