/*
 * Runs BLAKE2b in sequential mode: init folds the parameter word into the IV and places any key as
 * a padded first block, update buffers input and compresses a full block only once more input
 * follows, and final compresses what remains with the last-block flag. The counter t counts
 * message bytes, the key block included.
 */
#include "crypto/blake2b.h"

#include <cstring>

#include "crypto/blake2core.h"
#include "vlib/byteorder.h"

namespace {

// F of RFC 7693 over one block.
void compressBlock(Blake2bContext& ctx, const uint8_t* block, bool last)
{
    blake2core::compress(ctx.h, block, ctx.t[0], ctx.t[1], last ? ~uint64_t(0) : 0, uint64_t(0));
}

} // namespace

void blake2bCompress(Blake2bContext& ctx, int last)
{
    compressBlock(ctx, ctx.buffer, last != 0);
}

int blake2bInit(Blake2bContext& ctx, uint32_t outlen, const void* key, uint32_t keylen)
{
    if (outlen == 0 || outlen > 64 || keylen > 64 || (keylen && !key))
        return -1;
    std::memcpy(ctx.h, sha512Iv, sizeof ctx.h);
    // Parameter word 0 holds digest length, key length, fanout 1 and depth 1 in its low bytes;
    // outlen 32 unkeyed XORs 0x01010020 into h[0].
    ctx.h[0] ^= 0x01010000 ^ (uint64_t(keylen) << 8) ^ outlen;
    ctx.t[0] = ctx.t[1] = 0;
    ctx.bufferCount = 0;
    ctx.outputLength = outlen;
    std::memset(ctx.buffer + keylen, 0, 128 - keylen);
    if (keylen) {
        blake2bUpdate(ctx, key, keylen);
        // Marking the buffer full makes the zero-padded key a whole 128-byte block, compressed
        // before the next input or, for an empty message, by final as the last block.
        ctx.bufferCount = 128;
    }
    return 0;
}

void blake2bUpdate(Blake2bContext& ctx, const void* in, uint32_t inlen)
{
    const uint8_t* p = static_cast<const uint8_t*>(in);
    while (inlen) {
        if (ctx.bufferCount == 128) {
            blake2core::addToCounter(ctx.t, uint64_t(128));
            compressBlock(ctx, ctx.buffer, false);
            ctx.bufferCount = 0;
        }
        // Blocks with more input behind them are compressed straight from the input.
        while (ctx.bufferCount == 0 && inlen > 128) {
            blake2core::addToCounter(ctx.t, uint64_t(128));
            compressBlock(ctx, p, false);
            p += 128;
            inlen -= 128;
        }
        uint32_t take = 128 - ctx.bufferCount < inlen ? 128 - ctx.bufferCount : inlen;
        std::memcpy(ctx.buffer + ctx.bufferCount, p, take);
        ctx.bufferCount += take;
        p += take;
        inlen -= take;
    }
}

void blake2bFinal(Blake2bContext& ctx, void* out)
{
    // For 200 bytes of input, 128 were counted when the first block was compressed and 72 are
    // added here, making 200.
    blake2core::addToCounter(ctx.t, uint64_t(ctx.bufferCount));
    std::memset(ctx.buffer + ctx.bufferCount, 0, 128 - ctx.bufferCount);
    ctx.bufferCount = 128;
    compressBlock(ctx, ctx.buffer, true);
    uint8_t digest[64];
    for (int i = 0; i < 8; ++i)
        byteorder::store64le(digest + 8 * i, ctx.h[i]);
    std::memcpy(out, digest, ctx.outputLength);
}
