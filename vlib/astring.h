// AString: the byte text of every interface, a std::string with the operations the system needs.
#pragma once

#include <string>
#include <vector>

class AString : public std::string {
public:
    using std::string::string;
    using std::string::operator=;
    AString() = default;
    AString(const std::string& s) : std::string(s) {}
    AString(std::string&& s) noexcept : std::string(std::move(s)) {}

    // The first n bytes; the whole text when n is at least the size.
    AString left(size_t n) const;
    // n bytes from pos; n == 0 means to the end (throws std::out_of_range when pos is past it);
    // a range that runs past the end gives an empty text, it is never clipped.
    AString mid(size_t pos, size_t n = 0) const;
    // The last n bytes; the whole text when n is at least the size.
    AString right(size_t n) const;
    // Non-overlapping occurrences of text, left to right; 0 for an empty text.
    int count(const AString& text) const;

    AString& makeLower();
    AString& makeUpper();
    AString toLower() const;
    AString toUpper() const;

    // Position of the first occurrence at or after from, or -1.
    int indexOf(const AString& text, size_t from = 0) const;
    // Erases n bytes from pos; n == 0 or n == -1 cut the text at pos. Throws std::out_of_range past the end.
    AString& remove(size_t pos, int n);
    // Erases the first occurrence of text; an empty or absent text changes nothing.
    AString& remove(const AString& text);

    // Strip leading/trailing bytes found in the zero-terminated set.
    AString& trimLeft(const char* set);
    AString& trimRight(const char* set);
    AString& trim(const char* set);

    bool contains(const AString& text) const;
    bool startsWith(const AString& text) const;
    bool endsWith(const AString& text) const;
    AString reversed() const;

    // Replaces the first occurrence of text; nothing when absent.
    AString& replace(const AString& text, const AString& with);
    // Replaces every non-overlapping occurrence; an empty search text changes nothing.
    AString& replaceAll(const AString& text, const AString& with);

    // Doubles every brace so the text can serve as a format string.
    AString& escapeBraces();
    AString escapedBraces() const;

    // Eight lower-case hex digits: sum over i of (i XOR byte[i]), modulo 2^32.
    AString checksum() const;

    // Pieces between matches of an ECMAScript regular expression; throws std::regex_error on a bad pattern.
    std::vector<AString> split(const AString& pattern, bool skipEmpty = false) const;
};

// Base64 (RFC 4648 alphabet) without "=" padding; a null pointer or a length of 0 gives "".
AString base64Encode(const void* data, size_t len);
AString base64Encode(const std::string& text);

extern const char* const base64Alphabet;

// The length of the well-formed UTF-8 sequence at p (a byte from 0x80), or 0 when it is not one:
// a stray continuation byte, an overlong form, a surrogate, a value past U+10FFFF or a cut sequence.
size_t utf8Length(const unsigned char* p, const unsigned char* end);
