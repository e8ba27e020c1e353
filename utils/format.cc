#include "utils/format.h"

#include <fmt/format.h>

#include <cmath>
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

AString exactNumber(double value)
{
    return std::isfinite(value) ? fmt::format("{}", value) : AString("0");
}

// Whether the character of length bytes at p (0: a byte outside well-formed UTF-8) goes out as it is:
// no C0 control or DEL, no C1 control (U+0080-U+009F, a terminal's 8-bit ESC sequences), and no
// stray byte, since a terminal in an 8-bit mode takes a lone 0x80-0x9F as a C1 control too.
static bool isShown(const unsigned char* p, size_t length)
{
    if (length == 1)
        return *p >= 0x20 && *p != 0x7F;
    return length > 1 && !(p[0] == 0xC2 && p[1] < 0xA0);
}

AString printableText(const AString& text, size_t maxBytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const size_t limit = maxBytes && text.size() > maxBytes ? maxBytes : text.size();
    AString out;
    out.reserve(limit + 3);
    size_t i = 0;
    while (i < limit) {
        const size_t length = p[i] < 0x80 ? 1 : utf8Length(p + i, end);
        const size_t taken = length ? length : 1;
        if (i + taken > limit)
            break; // a cut never splits a character
        if (isShown(p + i, length))
            out.append(text, i, taken);
        else
            for (size_t k = i; k < i + taken; ++k)
                out += fmt::format("\\x{:02x}", p[k]);
        i += taken;
    }
    if (i < text.size())
        out += "...";
    return out;
}
