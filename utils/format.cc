#include "utils/format.h"

#include <fmt/format.h>

#include <iterator>

static const char* const sizeUnits[] = {"Bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
static const char* const prefixes[] = {"", "k", "M", "G", "T", "P", "E"};

// Scales value by step while it is above threshold and a larger unit is left; the index of the unit.
static size_t scale(double& value, double step, double threshold)
{
    size_t unit = 0;
    while (value > threshold && unit + 1 < std::size(prefixes)) {
        value /= step;
        ++unit;
    }
    return unit;
}

AString formatBytes(uint64_t bytes)
{
    if (bytes == 0)
        return "0kB";
    double value = double(bytes);
    size_t unit = scale(value, 1024, 1100);
    return fmt::format("{:.2f}{}", value, sizeUnits[unit]);
}

AString formatHashrate(double rate)
{
    size_t unit = scale(rate, 1000, 1100);
    return fmt::format("{:.2f}{}h/s", rate, prefixes[unit]);
}

AString formatNumber(double value)
{
    if (value == 0)
        return "0";
    size_t unit = scale(value, 1000, 1200);
    return fmt::format("{:.2f}{}", value, prefixes[unit]);
}

AString printableText(const AString& text, size_t maxBytes)
{
    const bool cut = maxBytes && text.size() > maxBytes;
    const size_t length = cut ? maxBytes : text.size();
    AString out;
    out.reserve(length + 3);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else
            out += char(c);
    }
    if (cut)
        out += "...";
    return out;
}
