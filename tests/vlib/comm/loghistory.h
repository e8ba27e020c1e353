// How many lines of the log history hold a text, for the server tests that check what was logged.
#pragma once

#include "vlib/logging.h"

#include <string>

// Lines of the kept history (see logHistoryLimit) whose text contains text.
inline size_t historyCount(const std::string& text)
{
    size_t n = 0;
    for (const auto& entry : copyLogHistory(0).entries)
        n += entry.text.find(text) != std::string::npos;
    return n;
}
