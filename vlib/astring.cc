/*
 * String helpers of AString over std::string: slicing, searching and counting, ASCII-only case
 * mapping, trimming against a set of characters, replacement, brace escaping, a checksum and regex
 * splitting. Free functions add unpadded base64 encoding and validation of one UTF-8 sequence. The
 * make, trim, remove, replace and escapeBraces methods change the string in place and return it
 * for chaining; toLower, toUpper, escapedBraces and reversed work on a copy.
 */
#include "vlib/astring.h"

#include <cstdio>
#include <cstdint>
#include <regex>

AString AString::left(size_t n) const
{
    return n >= size() ? *this : AString(substr(0, n));
}

AString AString::mid(size_t pos, size_t n) const
{
    if (empty())
        return {};
    // n 0 means the rest from pos: "hello".mid(2) gives "llo". substr throws std::out_of_range
    // when pos is past the end.
    if (n == 0)
        return AString(substr(pos));
    // Written so pos + n cannot overflow. A range past the end gives an empty string, not a
    // shorter one: "abc".mid(1, 5) is "".
    if (pos > size() || n > size() - pos)
        return {};
    return AString(substr(pos, n));
}

AString AString::right(size_t n) const
{
    return n >= size() ? *this : AString(substr(size() - n));
}

int AString::count(const AString& text) const
{
    // Returns 0 for an empty needle, where the search would never advance.
    if (text.empty())
        return 0;
    int found = 0;
    // Matches do not overlap: "aaaa".count("aa") is 2.
    for (size_t pos = find(text); pos != npos; pos = find(text, pos + text.size()))
        ++found;
    return found;
}

static char lowerByte(char c)
{
    // Only ASCII letters change; bytes of 0x80 and above, such as UTF-8, pass through unchanged.
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

static char upperByte(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

AString& AString::makeLower()
{
    for (char& c : *this)
        c = lowerByte(c);
    return *this;
}

AString& AString::makeUpper()
{
    for (char& c : *this)
        c = upperByte(c);
    return *this;
}

AString AString::toLower() const
{
    return AString(*this).makeLower();
}

AString AString::toUpper() const
{
    return AString(*this).makeUpper();
}

int AString::indexOf(const AString& text, size_t from) const
{
    if (text.size() > size())
        return -1;
    size_t pos = find(text, from);
    return pos == npos ? -1 : int(pos);
}

AString& AString::remove(size_t pos, int n)
{
    if (pos > size())
        throw std::out_of_range("AString::remove");
    // n 0 or -1 removes to the end. Any other negative n converts to a huge size_t, which erase
    // also clamps to the end.
    erase(pos, (n == 0 || n == -1) ? npos : size_t(n));
    return *this;
}

AString& AString::remove(const AString& text)
{
    if (text.empty())
        return *this;
    // Only the first occurrence is removed.
    size_t pos = find(text);
    if (pos != npos)
        erase(pos, text.size());
    return *this;
}

AString& AString::trimLeft(const char* set)
{
    size_t first = find_first_not_of(set);
    // When every character is in set, first is npos and the whole string is erased.
    erase(0, first == npos ? size() : first);
    return *this;
}

AString& AString::trimRight(const char* set)
{
    size_t last = find_last_not_of(set);
    erase(last == npos ? 0 : last + 1);
    return *this;
}

AString& AString::trim(const char* set)
{
    return trimLeft(set).trimRight(set);
}

bool AString::contains(const AString& text) const
{
    return find(text) != npos;
}

bool AString::startsWith(const AString& text) const
{
    // When text is longer than the string, compare clamps to the whole string, whose length
    // differs, so the result is false.
    return compare(0, text.size(), text) == 0;
}

bool AString::endsWith(const AString& text) const
{
    return text.size() <= size() && compare(size() - text.size(), text.size(), text) == 0;
}

AString AString::reversed() const
{
    return AString(std::string(rbegin(), rend()));
}

AString& AString::replace(const AString& text, const AString& with)
{
    size_t pos = text.empty() ? npos : find(text);
    if (pos != npos)
        std::string::replace(pos, text.size(), with);
    return *this;
}

AString& AString::replaceAll(const AString& text, const AString& with)
{
    if (text.empty())
        return *this;
    std::string out;
    out.reserve(size());
    size_t from = 0;
    // Builds a new string, so inserted text is never searched again: "aa" with "a" replaced by
    // "aa" becomes "aaaa". Matches do not overlap.
    for (size_t pos = find(text); pos != npos; pos = find(text, from)) {
        out.append(*this, from, pos - from);
        out += with;
        from = pos + text.size();
    }
    out.append(*this, from, npos);
    std::string::operator=(std::move(out));
    return *this;
}

AString& AString::escapeBraces()
{
    replaceAll("{", "{{");
    return replaceAll("}", "}}");
}

AString AString::escapedBraces() const
{
    return AString(*this).escapeBraces();
}

AString AString::checksum() const
{
    uint32_t sum = 0;
    // Sums each index XOR its byte, modulo 2^32. Example: "ab" gives (0^0x61) + (1^0x62) = 0xC4,
    // printed as "000000c4".
    for (size_t i = 0; i < size(); ++i)
        sum += uint32_t(i) ^ uint32_t(uint8_t((*this)[i]));
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", sum);
    return AString(buf);
}

std::vector<AString> AString::split(const AString& pattern, bool skipEmpty) const
{
    // The pattern is an ECMAScript regular expression; an invalid one throws std::regex_error.
    std::regex re(pattern, std::regex::ECMAScript);
    std::vector<AString> pieces;
    auto keep = [&](std::string piece) {
        if (!(skipEmpty && piece.empty()))
            pieces.emplace_back(std::move(piece));
    };
    size_t from = 0;
    for (auto it = std::sregex_iterator(begin(), end(), re); it != std::sregex_iterator(); ++it) {
        size_t at = size_t(it->position());
        if (it->length() == 0 && at >= size())
            break; // an empty match at the end leaves no stretch behind it
        keep(substr(from, at - from));
        from = at + size_t(it->length());
    }
    // Keeps the trailing stretch when text remains, or when nothing was kept, so a string without
    // a match yields itself. "a," split on "," gives only "a".
    if (from < size() || pieces.empty())
        keep(substr(from));
    return pieces;
}

const char* const base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

AString base64Encode(const void* data, size_t len)
{
    AString out;
    if (!data || len == 0)
        return out;
    const auto* p = static_cast<const uint8_t*>(data);
    // (len * 4 + 2) / 3 is the length without '=' padding, which is never added. Example: len 4
    // gives 4 + 2 = 6 characters.
    out.reserve((len * 4 + 2) / 3);
    for (size_t i = 0; i < len; i += 3) {
        uint32_t group = uint32_t(p[i]) << 16;
        size_t n = len - i < 3 ? len - i : 3;
        if (n > 1)
            group |= uint32_t(p[i + 1]) << 8;
        if (n > 2)
            group |= p[i + 2];
        // n input bytes give n + 1 characters, taken as 6-bit groups from the top of the 24-bit
        // group.
        for (size_t k = 0; k <= n; ++k)
            out += base64Alphabet[(group >> (18 - 6 * k)) & 0x3f];
    }
    return out;
}

AString base64Encode(const std::string& text)
{
    return base64Encode(text.data(), text.size());
}

size_t utf8Length(const unsigned char* p, const unsigned char* end)
{
    size_t len;
    unsigned cp, min;
    // The lead byte fixes the length. 0xC0 and 0xC1 (always overlong) and 0xF5 and above are
    // refused. p must be before end, since *p is read unchecked.
    if (*p >= 0xC2 && *p <= 0xDF) {
        len = 2, cp = *p & 0x1F, min = 0x80;
    } else if ((*p & 0xF0) == 0xE0) {
        len = 3, cp = *p & 0x0F, min = 0x800;
    } else if (*p >= 0xF0 && *p <= 0xF4) {
        len = 4, cp = *p & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (size_t(end - p) < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    // Rejects overlong forms, values above U+10FFFF and surrogates. Example: E0 80 80 decodes to
    // 0, which is below 0x800, so the result is 0.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}
