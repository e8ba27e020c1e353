// ByteArray: the byte buffer every piece of raw data travels in (digests, payloads, file contents).
#pragma once

#include <cstdint>
#include <vector>

#include "vlib/astring.h"

class ByteArray : public std::vector<unsigned char>
{
public:
    enum HashType
    {
        Sha1 = 0,
        Sha256 = 1
    };

    using std::vector<unsigned char>::vector;
    ByteArray() = default;
    // Null data or len <= 0 gives an empty buffer; len -1 means up to the first zero byte.
    ByteArray(const char* data, int len = -1);
    ByteArray(const unsigned char* data, int len);
    ByteArray(const AString& text);

    static ByteArray fromRawData(const char* data, int len = -1) { return ByteArray(data, len); }

    // The first n bytes (all of them when n is not less than the size).
    ByteArray left(int n) const;
    // len bytes from pos; len 0, or a range reaching the end, takes the rest; pos at or past the end gives
    // "".
    ByteArray mid(int pos, int len = 0) const;

    ByteArray& append(const ByteArray& other);
    ByteArray& append(const char* data, int len = -1);
    ByteArray& append(char byte);
    ByteArray& reverse();
    ByteArray reversed() const;
    // Throws std::length_error("vector::reserve") for a negative n.
    void reserve(int n);

    bool startsWith(const ByteArray& prefix) const;
    bool startsWith(const char* prefix) const;
    bool startsWith(char byte) const;
    bool endsWith(const ByteArray& suffix) const;
    bool endsWith(const char* suffix) const;
    bool endsWith(char byte) const;

    // Two lower-case hex digits per byte.
    AString toHex() const;
    // The bytes of an even-length text of hex digits; any other text gives an empty buffer.
    static ByteArray fromHex(const AString& hex);

    // 4-byte big-endian length, then a zlib stream; empty data gives exactly 4 zero bytes. Empty when zlib
    // runs out of memory (logged at "debug").
    static ByteArray compress(const unsigned char* data, int len, int level = -1);
    ByteArray compress(int level = -1) const { return compress(data(), int(size()), level); }
    // Undoes compress into out; out is left empty on every failure, whose reason is logged at "debug"
    // (the caller says what failed).
    static void uncompress(const unsigned char* data, int len, ByteArray& out);
    static ByteArray uncompress(const unsigned char* data, int len);
    ByteArray uncompress() const { return uncompress(data(), int(size())); }
    void uncompress(ByteArray& out) const { uncompress(data(), int(size()), out); }
    // Largest uncompressed length accepted (one byte less than 100 MiB).
    static constexpr uint32_t maxUncompressed = 0x63FFFFF;

    // SHA-1 (20 bytes) or SHA-256 (32 bytes) of the bytes; empty for no bytes or an unknown type.
    static ByteArray hash(const unsigned char* data, int len, HashType type);
    ByteArray hash(HashType type) const { return hash(data(), int(size()), type); }
    // Digest of a whole file; empty when it cannot be read to its end or for an unknown type.
    static ByteArray hashFile(const AString& path, HashType type);
    // SHA-1 of the bytes, the digest of empty input included.
    static ByteArray sha1(const unsigned char* data, int len);
    // SHA-1 of a file's contents into out; out stays empty when the file cannot be read to its end.
    static void sha1File(const AString& path, ByteArray* out);
};

AString base64Encode(const ByteArray& buffer);
// Decodes up to the first "=" or non-alphabet character; a leftover single character gives nothing.
ByteArray base64Decode(const AString& text);
ByteArray base64Decode(const char* data, int length);
