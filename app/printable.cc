/*
 * Escapes control bytes for terminal output: ESC becomes \x1b, and maxBytes 4 turns "abcdef" into
 * "abcd...".
 */
#include "app/printable.h"

#include <fmt/format.h>

AString printable(const AString& text, size_t maxBytes)
{
    const bool cut = maxBytes && text.size() > maxBytes;
    const size_t length = cut ? maxBytes : text.size();
    AString out;
    out.reserve(length + 3);
    for (size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            out += fmt::format("\\x{:02x}", byte);
        else
            out += char(byte);
    }
    if (cut)
        out += "...";
    return out;
}
