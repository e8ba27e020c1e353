/*
 * Implements BLAKE2s with a full parameter block, an optional key and an 80-byte midstate helper.
 * The buffer holds up to 128 bytes, two blocks: update compresses the first only when more input
 * must fit, so the last block always waits for final, which sets the last-block flag. The counter
 * t counts bytes.
 */
#include "crypto/blake2s.h"

#include <cstring>

#include "crypto/blake2core.h"
#include "vlib/byteorder.h"

namespace {

// Wipes memory in a way the compiler may not drop as a dead store.
void secureZero(void* p, size_t n)
{
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

} // namespace

void blake2sCompress(Blake2sState& S, const uint8_t block[64])
{
    blake2core::compress(S.h, block, S.t[0], S.t[1], S.f[0], S.f[1]);
}

void blake2sCompressEntry(Blake2sState& S, const uint8_t block[64])
{
    blake2sCompress(S, block);
}

int blake2sInitParam(Blake2sState& S, const Blake2sParam& P)
{
    uint8_t block[32];
    std::memcpy(block, &P, sizeof block);
    // The other bytes are the parameter struct's memory as it lies; bytes 4..7 are rewritten with
    // leafLength in little-endian order.
    byteorder::store32le(block + 4, P.leafLength);
    std::memset(&S, 0, sizeof S);
    for (int i = 0; i < 8; ++i)
        S.h[i] = sha256Iv[i] ^ byteorder::load32le(block + 4 * i);
    return 0;
}

namespace {

Blake2sParam sequentialParam(uint8_t outlen, uint8_t keylen)
{
    Blake2sParam P = {};
    P.digestLength = outlen;
    P.keyLength = keylen;
    P.fanout = 1;
    P.depth = 1;
    return P;
}

} // namespace

int blake2sInit(Blake2sState& S, uint8_t outlen)
{
    if (outlen == 0 || outlen > 32)
        return -1;
    return blake2sInitParam(S, sequentialParam(outlen, 0));
}

int blake2sInitKey(Blake2sState& S, uint8_t outlen, const void* key, uint8_t keylen)
{
    if (outlen == 0 || outlen > 32 || keylen == 0 || keylen > 32 || !key)
        return -1;
    blake2sInitParam(S, sequentialParam(outlen, keylen));
    uint8_t block[64] = {};
    std::memcpy(block, key, keylen);
    // The key, zero-padded to a full 64-byte block, is absorbed as input and stays buffered, so a
    // keyed empty message compresses it as the last block.
    blake2sUpdate(S, block, sizeof block);
    secureZero(block, sizeof block);
    return 0;
}

int blake2sUpdate(Blake2sState& S, const void* in, uint64_t inlen)
{
    const uint8_t* p = static_cast<const uint8_t*>(in);
    while (inlen) {
        const uint32_t fill = 128 - S.bufferCount;
        if (inlen <= fill) {
            std::memcpy(S.buffer + S.bufferCount, p, inlen);
            S.bufferCount += uint32_t(inlen);
            break;
        }
        std::memcpy(S.buffer + S.bufferCount, p, fill);
        p += fill;
        inlen -= fill;
        blake2core::addToCounter(S.t, 64u);
        blake2sCompress(S, S.buffer);
        // With 100 bytes buffered and 50 more: 28 fill the buffer, the first 64 are compressed (t
        // = 64), the second half moves down and the other 22 follow, leaving 86.
        std::memcpy(S.buffer, S.buffer + 64, 64);
        S.bufferCount = 64;
    }
    return 0;
}

int blake2sFinal(Blake2sState& S, void* out, uint8_t outlen)
{
    if (outlen == 0 || outlen > 32)
        return -1;
    // Continuing that example, 86 buffered: one block compresses (t = 128) and 22 bytes remain, so
    // t becomes 150, the total length.
    if (S.bufferCount > 64) {
        blake2core::addToCounter(S.t, 64u);
        blake2sCompress(S, S.buffer);
        S.bufferCount -= 64;
        std::memmove(S.buffer, S.buffer + 64, S.bufferCount);
    }
    blake2core::addToCounter(S.t, S.bufferCount);
    if (S.lastNode)
        S.f[1] = 0xFFFFFFFF;
    S.f[0] = 0xFFFFFFFF;
    std::memset(S.buffer + S.bufferCount, 0, 128 - S.bufferCount);
    blake2sCompress(S, S.buffer);
    uint8_t digest[32];
    for (int i = 0; i < 8; ++i)
        byteorder::store32le(digest + 4 * i, S.h[i]);
    std::memcpy(out, digest, outlen);
    return 0;
}

void blake2sMidstate80(Blake2sState& S)
{
    // Compresses whatever the buffer's first 64 bytes hold, then sets the last-block flag and
    // counter 80 with an empty buffer, leaving the state for a last block of an 80-byte message.
    blake2core::addToCounter(S.t, 64u);
    blake2sCompress(S, S.buffer);
    S.f[0] = 0xFFFFFFFF;
    S.f[1] = 0;
    S.bufferCount = 0;
    S.t[0] = 80;
    S.t[1] = 0;
}

int blake2sHash(void* out, const void* in, const void* key, uint8_t outlen, uint64_t inlen, uint8_t keylen)
{
    if (!in || !out)
        return -1;
    // A null key makes the hash unkeyed, whatever keylen says.
    if (!key)
        keylen = 0;
    Blake2sState S;
    if ((keylen ? blake2sInitKey(S, outlen, key, keylen) : blake2sInit(S, outlen)) < 0)
        return -1;
    blake2sUpdate(S, in, inlen);
    return blake2sFinal(S, out, outlen);
}
