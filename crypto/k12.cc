#include "crypto/k12.h"

#include <cstdint>

#include "vlib/byteorder.h"
#include "crypto/keccakf1600.h"

namespace {

constexpr size_t rate = 168;
constexpr size_t chunkSize = 8192;

// TurboSHAKE128: the sponge over Keccak-p[1600, 12] with rate 168 bytes and a domain byte in the padding.
struct TurboShake
{
    uint64_t state[25] = {};
    size_t pos = 0;

    void xorByte(size_t i, uint8_t b) { state[i / 8] ^= uint64_t(b) << (8 * (i % 8)); }

    void absorb(const uint8_t* p, size_t len)
    {
        while (len) {
            if (pos == 0 && len >= rate) {
                for (size_t i = 0; i < rate / 8; ++i)
                    state[i] ^= byteorder::load64le(p + 8 * i);
                keccakP1600(state, 12);
                p += rate;
                len -= rate;
                continue;
            }
            xorByte(pos++, *p++);
            --len;
            if (pos == rate) {
                keccakP1600(state, 12);
                pos = 0;
            }
        }
    }

    void absorbByte(uint8_t b) { absorb(&b, 1); }

    // Pads with the domain byte and the final bit, then squeezes 32 bytes.
    void finish(uint8_t domain, uint8_t* out32)
    {
        xorByte(pos, domain);
        xorByte(rate - 1, 0x80);
        keccakP1600(state, 12);
        for (size_t i = 0; i < 32; ++i)
            out32[i] = uint8_t(state[i / 8] >> (8 * (i % 8)));
    }
};

// Absorbs bytes [from, to) of the node input S = message || 0x00, the 0x00 encoding the empty
// customization string's length.
void absorbInput(TurboShake& ts, const uint8_t* msg, size_t len, size_t from, size_t to)
{
    if (from < to && from < len)
        ts.absorb(msg + from, (to < len ? to : len) - from);
    if (to > len)
        ts.absorbByte(0x00);
}

} // namespace

void k12Hash(void* out32, const void* data, size_t len)
{
    const uint8_t* msg = static_cast<const uint8_t*>(data);
    uint8_t* out = static_cast<uint8_t*>(out32);
    const size_t total = len + 1;
    TurboShake final;
    if (total <= chunkSize) {
        absorbInput(final, msg, len, 0, total);
        final.finish(0x07, out);
        return;
    }
    // Tree mode: the first chunk, then the chaining value of every further chunk, then their count.
    static const uint8_t firstChunkEnd[8] = {0x03};
    absorbInput(final, msg, len, 0, chunkSize);
    final.absorb(firstChunkEnd, sizeof firstChunkEnd);
    uint64_t leaves = 0;
    for (size_t from = chunkSize; from < total; from += chunkSize, ++leaves) {
        TurboShake leaf;
        uint8_t cv[32];
        absorbInput(leaf, msg, len, from, from + chunkSize < total ? from + chunkSize : total);
        leaf.finish(0x0B, cv);
        final.absorb(cv, sizeof cv);
    }
    uint8_t count[10];
    size_t n = 0;
    for (uint64_t v = leaves; v; v >>= 8)
        ++n;
    for (size_t i = 0; i < n; ++i)
        count[i] = uint8_t(leaves >> (8 * (n - 1 - i)));
    count[n] = uint8_t(n);
    count[n + 1] = 0xFF;
    count[n + 2] = 0xFF;
    final.absorb(count, n + 3);
    final.finish(0x06, out);
}
