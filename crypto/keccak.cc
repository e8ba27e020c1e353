#include "crypto/keccak.h"

#include <cstring>

#include "vlib/byteorder.h"
#include "crypto/keccakf1600.h"

std::atomic<uint32_t> keccakPaddingByte{0x01};

namespace {

void init(KeccakContext& ctx, uint32_t rate)
{
    std::memset(&ctx, 0, sizeof ctx);
    ctx.rate = rate;
}

// XORs one rate-sized block into the state, lanes little-endian, and permutes.
void absorbBlock(uint64_t state[25], const uint8_t* block, uint32_t rate)
{
    for (uint32_t i = 0; i < rate / 8; ++i)
        state[i] ^= byteorder::load64le(block + 8 * i);
    keccakF1600(state);
}

// Appends the padding that begins with the byte eb (message bits below its first padding bit), writes
// outLen digest bytes and re-initialises. When eb's top bit is the first padding bit and only one byte is
// free, the final 0x80 needs a block of its own.
void keccakFinish(KeccakContext& ctx, uint8_t eb, void* out, size_t outLen)
{
    const uint32_t rate = ctx.rate;
    uint8_t pad[145] = {};
    size_t len;
    pad[0] = eb;
    if (ctx.count < rate - 1)
        len = rate - ctx.count;
    else if (!(eb & 0x80))
        len = 1;
    else
        len = rate + 1;
    pad[len - 1] |= 0x80;
    keccakAbsorb(ctx, pad, len, rate);
    uint8_t* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < outLen; ++i)
        o[i] = uint8_t(ctx.state[i / 8] >> (8 * (i % 8)));
    init(ctx, rate);
}

// The padding byte that carries n extra bits from the top of ub, the first padding bit just above them.
uint8_t extraBitsByte(unsigned ub, unsigned n)
{
    return uint8_t((0x100 | (ub & 0xFF)) >> (8 - n));
}

} // namespace

void keccakAbsorb(KeccakContext& ctx, const void* data, size_t len, uint32_t rate)
{
    if (len == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (ctx.count) {
        size_t take = rate - ctx.count;
        if (len < take) {
            std::memcpy(ctx.buffer + ctx.count, p, len);
            ctx.count += uint32_t(len);
            return;
        }
        std::memcpy(ctx.buffer + ctx.count, p, take);
        absorbBlock(ctx.state, ctx.buffer, rate);
        ctx.count = 0;
        p += take;
        len -= take;
    }
    // Whole blocks go straight from the input; only a tail waits in the buffer.
    for (; len >= rate; p += rate, len -= rate)
        absorbBlock(ctx.state, p, rate);
    std::memcpy(ctx.buffer, p, len);
    ctx.count = uint32_t(len);
}

void keccak224Init(KeccakContext& ctx)
{
    init(ctx, 144);
}
void keccak224Update(KeccakContext& ctx, const void* data, size_t len)
{
    keccakAbsorb(ctx, data, len, 144);
}
void keccak224Close(KeccakContext& ctx, void* out28)
{
    keccak224AddBitsAndClose(ctx, 0, 0, out28);
}
void keccak224AddBitsAndClose(KeccakContext& ctx, unsigned ub, unsigned n, void* out28)
{
    keccakFinish(ctx, extraBitsByte(ub, n), out28, 28);
}

void keccak256Init(KeccakContext& ctx)
{
    init(ctx, 136);
}
void keccak256Update(KeccakContext& ctx, const void* data, size_t len)
{
    keccakAbsorb(ctx, data, len, 136);
}
void keccak256Close(KeccakContext& ctx, void* out32)
{
    keccakFinish(ctx, uint8_t(keccakPaddingByte.load(std::memory_order_relaxed)), out32, 32);
}
void keccak256AddBitsAndClose(KeccakContext& ctx, unsigned ub, unsigned n, void* out32)
{
    keccakFinish(ctx, extraBitsByte(ub, n), out32, 32);
}

void keccak384Init(KeccakContext& ctx)
{
    init(ctx, 104);
}
void keccak384Update(KeccakContext& ctx, const void* data, size_t len)
{
    keccakAbsorb(ctx, data, len, 104);
}
void keccak384Close(KeccakContext& ctx, void* out48)
{
    keccak384AddBitsAndClose(ctx, 0, 0, out48);
}
void keccak384AddBitsAndClose(KeccakContext& ctx, unsigned ub, unsigned n, void* out48)
{
    keccakFinish(ctx, extraBitsByte(ub, n), out48, 48);
}

void keccak512Init(KeccakContext& ctx)
{
    init(ctx, 72);
}
void keccak512Update(KeccakContext& ctx, const void* data, size_t len)
{
    keccakAbsorb(ctx, data, len, 72);
}
void keccak512Close(KeccakContext& ctx, void* out64)
{
    keccak512AddBitsAndClose(ctx, 0, 0, out64);
}
void keccak512AddBitsAndClose(KeccakContext& ctx, unsigned ub, unsigned n, void* out64)
{
    keccakFinish(ctx, extraBitsByte(ub, n), out64, 64);
}

namespace {

// One Keccak-256 pass with an explicit first padding byte, independent of keccakPaddingByte's later value.
void keccak256Pass(void* out32, const void* data, size_t len, uint8_t paddingByte)
{
    KeccakContext ctx;
    keccak256Init(ctx);
    keccak256Update(ctx, data, len);
    keccakFinish(ctx, paddingByte, out32, 32);
}

} // namespace

void keccak256Hash80(void* out32, const void* header80)
{
    keccakPaddingByte = 0x01;
    keccak256Pass(out32, header80, 80, 0x01);
}

void sha3dHash(void* out32, const void* data, size_t len)
{
    uint8_t first[32];
    keccakPaddingByte = 0x06;
    keccak256Pass(first, data, len, 0x06);
    keccakPaddingByte = 0x06;
    keccak256Pass(out32, first, 32, 0x06);
}
