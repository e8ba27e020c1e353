// Fuzz target: any text either fails to parse with a vtjs exception, or its written form parses back
// to a value that writes the same text again. The Unicode-escaped form must parse back too (its
// content may differ where the text held overlong or surrogate UTF-8, which that mode does not refuse).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vlib/json/vtjs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    vtjs::value v;
    try {
        v = vtjs::parse(text);
    } catch (const vtjs::exception&) {
        return 0;
    }
    std::string written = vtjs::stringify(v);
    if (written.empty())
        return 0;                             // whitespace only: the empty number, which has no text
    vtjs::value again = vtjs::parse(written); // must not throw
    if (vtjs::stringify(again) != written)
        abort();
    std::string unicode;
    try {
        unicode = vtjs::stringify(v, vtjs::EscapeUnicode);
    } catch (const vtjs::invalid_utf8_string&) {
        return 0;
    }
    vtjs::parse(unicode); // must not throw
    return 0;
}
