// The JSON writer: compact text, always valid JSON (see writeValue for the values JSON has no form for).
#include <cstdio>

#include "vlib/astring.h"
#include "vlib/json/vtjs.h"

namespace vtjs {

static const char hexUpper[] = "0123456789ABCDEF";

static void appendU16(std::string& out, unsigned v)
{
    const char esc[6] = {
        '\\', 'u', hexUpper[v >> 12 & 15], hexUpper[v >> 8 & 15], hexUpper[v >> 4 & 15], hexUpper[v & 15]};
    out.append(esc, 6);
}

// Writes the escape of an ASCII byte; false when the byte goes out as it is. Control bytes without a
// short form get \u00XX so the text stays valid JSON.
static inline bool escapeAscii(unsigned char ch, int flags, std::string& out)
{
    switch (ch) {
    case '"':
        out += "\\\"";
        return true;
    case '\\':
        out += "\\\\";
        return true;
    case '\b':
        out += "\\b";
        return true;
    case '\t':
        out += "\\t";
        return true;
    case '\n':
        out += "\\n";
        return true;
    case '\f':
        out += "\\f";
        return true;
    case '\r':
        out += "\\r";
        return true;
    case '/':
        if (!(flags & EscapeUnicode))
            return false;
        out += "\\/";
        return true;
    default:
        if (ch >= 0x20)
            return false;
        appendU16(out, ch);
        return true;
    }
}

static inline bool needsWork(unsigned char ch, int flags)
{
    return ch < 0x20 || ch == '"' || ch == '\\' || ch >= 0x80 || ((flags & EscapeUnicode) && ch == '/');
}

// Decodes one UTF-8 sequence starting at p (a byte from 0x80) and writes its \u escapes.
// Returns the bytes consumed; a sequence cut short by the end is dropped.
static size_t escapeUtf8(const unsigned char* p, const unsigned char* end, std::string& out)
{
    unsigned cp;
    size_t len;
    if ((*p & 0xE0) == 0xC0) {
        cp = *p & 0x1F;
        len = 2;
    } else if ((*p & 0xF0) == 0xE0) {
        cp = *p & 0x0F;
        len = 3;
    } else if ((*p & 0xF8) == 0xF0) {
        cp = *p & 0x07;
        len = 4;
    } else {
        throw invalid_utf8_string();
    }
    if (size_t(end - p) < len)
        return size_t(end - p);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            throw invalid_utf8_string();
        cp = cp << 6 | (p[i] & 0x3F);
    }
    if (cp < 0xD800 || (cp >= 0xE000 && cp <= 0xFFFF)) {
        appendU16(out, cp);
    } else {
        appendU16(out, 0xD800 + (((cp - 0x10000) >> 10) & 0x3FF));
        appendU16(out, 0xDC00 + (cp & 0x3FF));
    }
    return len;
}

static void escapeInto(const std::string& text, int flags, std::string& out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const auto* run = p;
        while (p < end && !needsWork(*p, flags))
            ++p;
        out.append(reinterpret_cast<const char*>(run), size_t(p - run));
        if (p == end)
            break;
        if (*p >= 0x80 && (flags & EscapeUnicode)) {
            p += escapeUtf8(p, end, out);
        } else if (*p >= 0x80) {
            // Well-formed UTF-8 goes out as it is; a byte that is not (texts from pools and boards
            // carry any bytes) becomes U+FFFD, written as UTF-8 like the text around it, so every
            // reply stays valid JSON for strict readers and writing what was read gives it again.
            const size_t len = utf8Length(p, end);
            if (len)
                out.append(reinterpret_cast<const char*>(p), len);
            else
                out += "\xEF\xBF\xBD";
            p += len ? len : 1;
        } else if (!escapeAscii(*p, flags, out))
            out += char(*p++);
        else
            ++p;
    }
}

std::string escape(const std::string& text, int flags)
{
    std::string out;
    out.reserve(text.size() + 2);
    escapeInto(text, flags, out);
    return out;
}

// Whether a number's text is a JSON number: "%f" of a non-finite double ("nan", "-inf") is not.
static bool isJsonNumber(const std::string& t)
{
    size_t i = 0, n = t.size();
    auto digits = [&] {
        size_t from = i;
        while (i < n && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i > from;
    };
    if (i < n && t[i] == '-')
        ++i;
    if (i < n && t[i] == '0')
        ++i;
    else if (!(i < n && t[i] >= '1' && t[i] <= '9' && digits()))
        return false;
    if (i < n && t[i] == '.' && (++i, !digits()))
        return false;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-'))
            ++i;
        if (!digits())
            return false;
    }
    return i == n;
}

// Inside a container every value needs a JSON form: undefined values, and numbers whose text is no
// JSON number, become null there. At the top an undefined value or empty number stays the empty text.
static void writeValue(const value& v, int flags, std::string& out, bool top)
{
    switch (v.type) {
    case value::String:
        out += '"';
        escapeInto(v.text, flags, out);
        out += '"';
        return;
    case value::Number:
        if (isJsonNumber(v.text))
            out += v.text;
        else if (!(top && v.text.empty()))
            out += "null";
        return;
    case value::Boolean:
        out += v.text == "true" ? "true" : "false";
        return;
    case value::Null:
        out += "null";
        return;
    case value::Object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : v.asObject()) {
            if (!first)
                out += ',';
            first = false;
            out += '"';
            escapeInto(key, flags, out);
            out += "\":";
            writeValue(member, flags, out, false);
        }
        out += '}';
        return;
    }
    case value::Array: {
        out += '[';
        bool first = true;
        for (const auto& element : v.asArray()) {
            if (!first)
                out += ',';
            first = false;
            writeValue(element, flags, out, false);
        }
        out += ']';
        return;
    }
    default:
        if (!top)
            out += "null";
        return;
    }
}

std::string stringify(const value& v, int flags)
{
    std::string out;
    writeValue(v, flags, out, true);
    return out;
}

} // namespace vtjs
