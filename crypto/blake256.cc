/*
 * Binds the templated blakecore routines to the small 32-bit form: the r8 functions run 8 rounds
 * from sha256Iv, while BLAKE-224 and BLAKE-256 share the 14-round blakeSmall routines and differ
 * only in initial value and the number of words written. Every Close except blakeSmallClose
 * re-initialises the context, so it can hash again at once.
 */
#include "crypto/blake256.h"

#include "crypto/blakecore.h"

namespace {

using blakecore::Small;

} // namespace

void blake256r8Init(Blake256Context& ctx)
{
    blakecore::init<Small>(ctx, sha256Iv);
}
void blake256r8Update(Blake256Context& ctx, const void* data, uint32_t len)
{
    // Update and Absorb are the same 8-round absorb.
    blake256r8Absorb(ctx, data, len);
}
void blake256r8Absorb(Blake256Context& ctx, const void* data, uint32_t len)
{
    blakecore::absorb<Small, 8>(ctx, data, len);
}
void blake256r8Close(Blake256Context& ctx, void* out32)
{
    // No extra bits (ub and n zero) and 8 words, so a 32-byte digest.
    blakecore::close<Small, 8>(ctx, 0, 0, out32, 8);
    blake256r8Init(ctx);
}

void blakeSmallInit(Blake256Context& ctx, const uint32_t iv[8])
{
    blakecore::init<Small>(ctx, iv);
}
void blakeSmallAbsorb(Blake256Context& ctx, const void* data, uint32_t len)
{
    blakecore::absorb<Small, 14>(ctx, data, len);
}
void blakeSmallClose(Blake256Context& ctx, unsigned ub, unsigned n, void* out, unsigned words)
{
    blakecore::close<Small, 14>(ctx, ub, n, out, words);
}

void blake224Init(Blake256Context& ctx)
{
    blakeSmallInit(ctx, sha224Iv);
}
void blake224Update(Blake256Context& ctx, const void* data, uint32_t len)
{
    blakeSmallAbsorb(ctx, data, len);
}
void blake224Close(Blake256Context& ctx, void* out28)
{
    blake224AddBitsAndClose(ctx, 0, 0, out28);
}
void blake224AddBitsAndClose(Blake256Context& ctx, unsigned ub, unsigned n, void* out28)
{
    // 7 words give BLAKE-224's 28-byte digest; the re-init then starts again from sha224Iv.
    blakeSmallClose(ctx, ub, n, out28, 7);
    blake224Init(ctx);
}

void blake256Init(Blake256Context& ctx)
{
    blakeSmallInit(ctx, sha256Iv);
}
void blake256Update(Blake256Context& ctx, const void* data, uint32_t len)
{
    blakeSmallAbsorb(ctx, data, len);
}
void blake256Close(Blake256Context& ctx, void* out32)
{
    blake256AddBitsAndClose(ctx, 0, 0, out32);
}
void blake256AddBitsAndClose(Blake256Context& ctx, unsigned ub, unsigned n, void* out32)
{
    blakeSmallClose(ctx, ub, n, out32, 8);
    blake256Init(ctx);
}
