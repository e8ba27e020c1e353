/*
 * Connects BLAKE-384 and BLAKE-512 to the shared big-form core. Both run 16 rounds over 128-byte
 * blocks and differ only in their starting value and in closing with 6 or 8 words. Every close
 * re-initialises the context for the same size, so the context can take the next message at once.
 */
#include "crypto/blake512.h"

#include "crypto/blakecore.h"

namespace {

using blakecore::Big;

} // namespace

void blakeBigInit(Blake512Context& ctx, const uint64_t iv[8])
{
    blakecore::init<Big>(ctx, iv);
}
void blakeBigAbsorb(Blake512Context& ctx, const void* data, uint32_t len)
{
    blakecore::absorb<Big, 16>(ctx, data, len);
}
void blakeBigClose(Blake512Context& ctx, unsigned ub, unsigned n, void* out, unsigned words)
{
    // The word count also decides the final pad bit: 8 words, for BLAKE-512, set it, and 6 words,
    // for BLAKE-384, leave it clear.
    blakecore::close<Big, 16>(ctx, ub, n, out, words);
}

void blake384Init(Blake512Context& ctx)
{
    blakeBigInit(ctx, sha384Iv);
}
void blake384Update(Blake512Context& ctx, const void* data, uint32_t len)
{
    blakeBigAbsorb(ctx, data, len);
}
void blake384Close(Blake512Context& ctx, void* out48)
{
    blake384AddBitsAndClose(ctx, 0, 0, out48);
}
void blake384AddBitsAndClose(Blake512Context& ctx, unsigned ub, unsigned n, void* out48)
{
    blakeBigClose(ctx, ub, n, out48, 6);
    blake384Init(ctx);
}

void blake512Init(Blake512Context& ctx)
{
    blakeBigInit(ctx, sha512Iv);
}
void blake512Update(Blake512Context& ctx, const void* data, uint32_t len)
{
    blakeBigAbsorb(ctx, data, len);
}
void blake512Close(Blake512Context& ctx, void* out64)
{
    blake512AddBitsAndClose(ctx, 0, 0, out64);
}
void blake512AddBitsAndClose(Blake512Context& ctx, unsigned ub, unsigned n, void* out64)
{
    blakeBigClose(ctx, ub, n, out64, 8);
    blake512Init(ctx);
}
