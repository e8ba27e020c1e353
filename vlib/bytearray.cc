/*
 * Byte arrays built on a vector of unsigned bytes, with slicing, prefix tests, hex, zlib
 * compression behind a 4-byte big-endian length prefix, SHA-1 and SHA-256 digests, and Base64
 * decoding. compress writes the prefix that uncompress reads back; uncompress bounds its first
 * buffer by that prefix, by maxUncompressed and by how far deflate can expand, then grows it only
 * as inflate produces data. Failures are logged at debug level and give an empty result; reserve
 * with a negative count is the one that throws.
 */
#include "vlib/bytearray.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vlib/afile.h"
#include "vlib/logging.h"
#include "vlib/sha1.h"
#include "vlib/sha256.h"

ByteArray::ByteArray(const char* data, int len)
{
    if (!data)
        return;
    // -1 means a zero-terminated text; any other negative length gives an empty array.
    if (len == -1)
        len = int(strlen(data));
    if (len > 0)
        assign(data, data + len);
}

ByteArray::ByteArray(const unsigned char* data, int len)
{
    if (data && len > 0)
        assign(data, data + len);
}

ByteArray::ByteArray(const AString& text) : std::vector<unsigned char>(text.begin(), text.end()) {}

ByteArray ByteArray::left(int n) const
{
    if (n == 0 || empty())
        return {};
    // A negative n wraps to a huge unsigned count, so left(-1) gives the whole array.
    size_t count = std::min(size_t(unsigned(n)), size());
    return ByteArray(begin(), begin() + count);
}

ByteArray ByteArray::mid(int pos, int len) const
{
    // A negative pos wraps past the end and gives empty; a len of 0, negative or too long is
    // clipped, so with size 10, mid(7, 5) gives 3 bytes.
    size_t from = unsigned(pos);
    if (empty() || from >= size())
        return {};
    size_t rest = size() - from;
    size_t count = (len == 0 || size_t(unsigned(len)) >= rest) ? rest : size_t(len);
    return ByteArray(begin() + from, begin() + from + count);
}

ByteArray& ByteArray::append(const ByteArray& other)
{
    insert(end(), other.begin(), other.end());
    return *this;
}

ByteArray& ByteArray::append(const char* data, int len)
{
    if (!data)
        return *this;
    if (len == -1)
        len = int(strlen(data));
    if (len > 0)
        insert(end(), data, data + len);
    return *this;
}

ByteArray& ByteArray::append(char byte)
{
    push_back(static_cast<unsigned char>(byte));
    return *this;
}

ByteArray& ByteArray::reverse()
{
    std::reverse(begin(), end());
    return *this;
}

ByteArray ByteArray::reversed() const
{
    return ByteArray(rbegin(), rend());
}

void ByteArray::reserve(int n)
{
    if (n < 0)
        throw std::length_error("vector::reserve");
    std::vector<unsigned char>::reserve(size_t(n));
}

bool ByteArray::startsWith(const ByteArray& prefix) const
{
    return prefix.size() <= size() && std::equal(prefix.begin(), prefix.end(), begin());
}

bool ByteArray::startsWith(const char* prefix) const
{
    // A null prefix counts as a match.
    return !prefix || startsWith(ByteArray(prefix));
}

bool ByteArray::startsWith(char byte) const
{
    return !empty() && front() == static_cast<unsigned char>(byte);
}

bool ByteArray::endsWith(const ByteArray& suffix) const
{
    // The size check runs first, so end() - suffix.size() never goes before begin().
    return suffix.size() <= size() && std::equal(suffix.begin(), suffix.end(), end() - suffix.size());
}

bool ByteArray::endsWith(const char* suffix) const
{
    return !suffix || endsWith(ByteArray(suffix));
}

bool ByteArray::endsWith(char byte) const
{
    return !empty() && back() == static_cast<unsigned char>(byte);
}

AString ByteArray::toHex() const
{
    static const char digits[] = "0123456789abcdef";
    AString out(size() * 2, '\0');
    for (size_t i = 0; i < size(); ++i) {
        // High nibble first: byte 0xA7 gives "a7".
        out[2 * i] = digits[(*this)[i] >> 4];
        out[2 * i + 1] = digits[(*this)[i] & 15];
    }
    return out;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

ByteArray ByteArray::fromHex(const AString& hex)
{
    // An odd length or any non-hex character gives an empty result, never a partial one.
    if (hex.size() % 2)
        return {};
    for (char c : hex)
        if (hexValue(c) < 0)
            return {};
    ByteArray out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<unsigned char>(hexValue(hex[2 * i]) << 4 | hexValue(hex[2 * i + 1]));
    return out;
}

static void storeBigEndian32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

ByteArray ByteArray::compress(const unsigned char* data, int len, int level)
{
    // Empty input becomes a zero prefix with no stream, the one 4-byte form uncompress accepts.
    if (len == 0)
        return ByteArray(4);
    if (!data || len < 0)
        return {};
    if (level < -1 || level > 9)
        level = -1;
    // Starts at len plus 1 percent plus 13 (1000 bytes give 1023) and doubles on each Z_BUF_ERROR.
    uLongf capacity = uLongf(len) + uLongf(len) / 100 + 13;
    for (;;) {
        ByteArray out(capacity + 4);
        uLongf written = capacity;
        int rc = compress2(out.data() + 4, &written, data, uLong(len), level);
        if (rc == Z_OK) {
            out.resize(written + 4);
            // The original length goes in front: 1000 is stored as 00 00 03 e8.
            storeBigEndian32(out.data(), uint32_t(len));
            return out;
        }
        if (rc != Z_BUF_ERROR) {
            writeLog("debug", "ByteArray::compress: Z_MEM_ERROR");
            return {};
        }
        capacity *= 2;
    }
}

// Inflates the stream into out, growing out with the data actually produced: a hostile length prefix
// only sets the first size, never more than the data that really arrives (and never past the cap).
static int inflateInto(const unsigned char* data, size_t len, size_t first, ByteArray& out)
{
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return Z_MEM_ERROR;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = uInt(len);
    out.resize(first);
    size_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        // Set again after each resize, because growing can move the vector's storage.
        zs.next_out = out.data() + produced;
        zs.avail_out = uInt(out.size() - produced);
        rc = inflate(&zs, Z_NO_FLUSH);
        produced = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR))
            break;
        // Output room is left but the stream has not ended, so the input is truncated.
        if (zs.avail_out != 0) {
            rc = Z_DATA_ERROR; // the input ended before the stream did
            break;
        }
        if (out.size() >= ByteArray::maxUncompressed) {
            rc = Z_BUF_ERROR;
            break;
        }
        // Doubles, clipped to the cap: 4096 becomes 8192, and so on.
        out.resize(std::min<size_t>(out.size() * 2, ByteArray::maxUncompressed));
    }
    inflateEnd(&zs);
    // Drops the unused tail left by the last doubling.
    out.resize(produced);
    return rc == Z_STREAM_END ? Z_OK : rc;
}

void ByteArray::uncompress(const unsigned char* data, int len, ByteArray& out)
{
    out.clear();
    if (!data) {
        writeLog("debug", "ByteArray::uncompress - data is null");
        return;
    }
    // Fewer than 4 bytes is corrupt; exactly 4 is valid only as the all-zero empty form.
    if (len < 4 || (len == 4 && (data[0] | data[1] | data[2] | data[3]))) {
        writeLog("debug", "ByteArray::uncompress Input data is corrupted");
        return;
    }
    if (len == 4)
        return;
    uint32_t expected = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    if (expected > maxUncompressed) {
        writeLog("debug", "ByteArray::uncompress - array is too large");
        return;
    }
    // Deflate expands by at most about 1032:1, so a stream of len bytes cannot honestly fill more.
    size_t plausible = std::max<size_t>(size_t(len) * 1032, 4096);
    // With len 100 and a prefix of 1,000,000, plausible is 103,200, so that becomes the first
    // size; the minimum of 1 gives inflate room even when the prefix says 0.
    size_t first = std::max<size_t>(1, std::min<size_t>(expected, plausible));
    int rc = inflateInto(data + 4, size_t(len) - 4, first, out);
    if (rc == Z_OK)
        return;
    // On any failure the partial output is dropped and its memory released.
    out.clear();
    out.shrink_to_fit();
    if (rc == Z_BUF_ERROR)
        writeLog("debug", "ByteArray::uncompress - array is too large");
    else if (rc == Z_MEM_ERROR)
        writeLog("debug", "ByteArray::uncompress Z_MEM_ERROR");
    else
        writeLog("debug", "ByteArray::uncompress: Z_DATA_ERROR");
}

ByteArray ByteArray::uncompress(const unsigned char* data, int len)
{
    ByteArray out;
    uncompress(data, len, out);
    return out;
}

ByteArray ByteArray::hash(const unsigned char* data, int len, HashType type)
{
    // The digest of empty input is an empty array here, not the hash of zero bytes; an unknown
    // type also gives empty.
    if (!data || len <= 0)
        return {};
    if (type == Sha1)
        return sha1(data, len);
    if (type == Sha256)
        return ::sha256(data, size_t(len));
    return {};
}

ByteArray ByteArray::hashFile(const AString& path, HashType type)
{
    ByteArray out;
    if (type == Sha1)
        sha1File(path, &out);
    else if (type == Sha256)
        sha256File(path, &out);
    return out;
}

ByteArray ByteArray::sha1(const unsigned char* data, int len)
{
    Sha1Context ctx;
    sha1Init(&ctx);
    if (len > 0)
        sha1Update(&ctx, data, size_t(len));
    sha1Final(&ctx);
    return ByteArray(ctx.buffer, 20);
}

void ByteArray::sha1File(const AString& path, ByteArray* out)
{
    if (!out)
        return;
    out->clear();
    Sha1Context ctx;
    sha1Init(&ctx);
    // readFileChunks feeds the file to the hash piece by piece; if the read is not whole, out
    // stays empty rather than holding a digest of part of the file.
    bool whole = readFileChunks(path, [&](const unsigned char* p, size_t n) { sha1Update(&ctx, p, n); });
    if (!whole)
        return;
    sha1Final(&ctx);
    out->assign(ctx.buffer, ctx.buffer + 20);
}

AString base64Encode(const ByteArray& buffer)
{
    return base64Encode(buffer.data(), buffer.size());
}

// Value of a Base64 character, or -1 for a character that ends the text.
static int base64Value(unsigned char c)
{
    // A zero byte is excluded because strchr would match the alphabet's terminator; any byte not
    // in the alphabet ends decoding.
    const char* hit = c ? strchr(base64Alphabet, c) : nullptr;
    return hit ? int(hit - base64Alphabet) : -1;
}

ByteArray base64Decode(const char* data, int length)
{
    ByteArray out;
    if (!data || length <= 0)
        return out;
    uint32_t group = 0;
    int have = 0;
    for (int i = 0; i < length; ++i) {
        int v = base64Value(static_cast<unsigned char>(data[i]));
        if (v < 0)
            break;
        // Each character adds 6 bits; four of them make 24 bits, emitted as three bytes.
        group = group << 6 | uint32_t(v);
        if (++have == 4) {
            out.push_back(uint8_t(group >> 16));
            out.push_back(uint8_t(group >> 8));
            out.push_back(uint8_t(group));
            group = 0;
            have = 0;
        }
    }
    // Leftover characters: 2 hold 12 bits, and one byte is group >> 4; 3 hold 18 bits, giving
    // group >> 10 and then the low 8 bits of group >> 2; a single leftover character is dropped.
    if (have >= 2)
        out.push_back(uint8_t(group >> (6 * have - 8)));
    if (have == 3)
        out.push_back(uint8_t(group >> 2));
    return out;
}

ByteArray base64Decode(const AString& text)
{
    return base64Decode(text.data(), int(text.size()));
}
