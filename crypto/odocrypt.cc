// OdoCrypt: 84 rounds of P-box, S-boxes, P-box, rotation layer and round key over ten 64-bit words.
#include "crypto/odocrypt.h"

#include <bit>
#include <cstring>
#include <utility>

#include "vlib/byteorder.h"

namespace {

// The key generator: a 64-bit LCG with the multiplier and increment of Knuth's MMIX, advanced by a
// multiplicand and addend that grow with every draw.
class KeyStream
{
public:
    // The key seeds only the running value; multiplicand starts at 1 and addend at 0, so the first
    // draw returns the high half of key times the multiplier plus the increment.
    explicit KeyStream(uint32_t key) : current(key) {}

    // addend is updated before multiplicand, so each draw adds the previous multiplicand times the
    // increment; only the high 32 bits are returned.
    uint32_t next32()
    {
        addend += multiplicand * 0x14057B7EF767814FULL;
        multiplicand *= 0x5851F42D4C957F2DULL;
        current = current * multiplicand + addend;
        return uint32_t(current >> 32);
    }

    // A value in 0..n-1.
    uint32_t next(uint32_t n) { return uint32_t((uint64_t(next32()) * n) >> 32); }

    uint64_t next64()
    {
        uint64_t high = next32();
        return high << 32 | next32();
    }

    // A permutation of 0..n-1 by swaps, drawn in the order the cipher's tables depend on.
    template <class T> void permutation(T* p, uint32_t n)
    {
        // Each position i from 1 on swaps with a drawn index in 0..i, so the entries stay distinct
        // values of 0..n-1; n of 0 or 1 leaves the identity.
        for (uint32_t i = 0; i < n; i++)
            p[i] = T(i);
        for (uint32_t i = 1; i < n; i++)
            std::swap(p[i], p[next(i + 1)]);
    }

private:
    uint64_t current;
    uint64_t multiplicand = 1;
    uint64_t addend = 0;
};

} // namespace

// Draws in a fixed order: small S-boxes, large S-boxes, each P-box's masks and then its rotations,
// the rotation permutation, then the round keys. Reordering any step changes every later table.
OdoCrypt::OdoCrypt(uint32_t key)
{
    KeyStream ks(key);
    for (auto& box : Sbox1)
        ks.permutation(box, 64);
    for (auto& box : Sbox2)
        ks.permutation(box, 1024);
    for (auto& p : Permutation) {
        for (auto& sub : p.mask)
            for (auto& m : sub)
                m = ks.next64();
        for (auto& sub : p.rotation)
            for (auto& r : sub)
                r = int32_t(ks.next(63) + 1);
    }
    // Because b is a permutation of 0..62, the amounts b[i] + 1 are distinct values in 1..63.
    uint8_t b[63];
    ks.permutation(b, 63);
    int sum = 0;
    for (int i = 0; i < 5; i++)
        sum += Rotations[i] = b[i] + 1;
    // For example, if the first five amounts sum to 100, the sixth must be odd, so the loop skips
    // entries whose b[j] + 1 is even.
    int j = 5;
    while ((b[j] + 1 + sum) % 2 == 0) // one of b[5..62] has the parity needed: they hold both parities
        j++;
    Rotations[5] = b[j] + 1;
    for (auto& k : RoundKey)
        k = uint16_t(ks.next(1024));
}

void OdoCrypt::unpack(State state, const uint8_t bytes[kBlockBytes])
{
    for (int i = 0; i < kWords; i++)
        state[i] = byteorder::load64le(bytes + 8 * i);
}

void OdoCrypt::pack(const State state, uint8_t bytes[kBlockBytes])
{
    for (int i = 0; i < kWords; i++)
        byteorder::store64le(bytes + 8 * i, state[i]);
}

// XORs every word into t, folds the high half into the low half, then XORs t into all ten words.
// The ten copies of t cancel, so the XOR of all words, and therefore t, comes out the same on a
// second pass.
void OdoCrypt::preMix(State state)
{
    uint64_t t = 0;
    for (int i = 0; i < kWords; i++)
        t ^= state[i];
    t ^= t >> 32;
    for (int i = 0; i < kWords; i++)
        state[i] ^= t;
}

// Each word holds four 16-bit groups: the low 6 bits of group k go through small box 4i + k and
// the next 10 bits through large box i. For k = 1 these are bits 16..21 and 22..31.
void OdoCrypt::applySboxes(State state, const uint8_t small[][64], const uint16_t large[][1024])
{
    for (int i = 0; i < kWords; i++) {
        uint64_t next = 0;
        for (int k = 0; k < kSmallPerWord; k++) {
            int p = 16 * k;
            next |= uint64_t(small[kSmallPerWord * i + k][(state[i] >> p) & 0x3F]) << p;
            next |= uint64_t(large[i][(state[i] >> (p + 6)) & 0x3FF]) << (p + 6);
        }
        state[i] = next;
    }
}

// Exchanges the bits of each word pair wherever the mask has a 1; applying the same mask again
// swaps them back.
void OdoCrypt::applyMaskedSwaps(State state, const uint64_t mask[kWords / 2])
{
    for (int i = 0; i < kWords / 2; i++) {
        uint64_t d = (state[2 * i] ^ state[2 * i + 1]) & mask[i];
        state[2 * i] ^= d;
        state[2 * i + 1] ^= d;
    }
}

// Moves word i to (multiplier * i) mod 10; with 3, word 4 goes to 2, and with 7, word 2 returns to
// 4. The copy is needed because destinations overlap sources.
void OdoCrypt::applyWordShuffle(State state, int multiplier)
{
    uint64_t old[kWords];
    memcpy(old, state, sizeof old);
    for (int i = 0; i < kWords; i++)
        state[(multiplier * i) % kWords] = old[i];
}

void OdoCrypt::applyPboxRotations(State state, const int32_t amount[kWords / 2])
{
    for (int i = 0; i < kWords / 2; i++)
        state[2 * i] = std::rotl(state[2 * i], amount[i]);
}

void OdoCrypt::applyPbox(State state, const Pbox& pbox)
{
    for (int r = 0; r < kPboxSubrounds - 1; r++) {
        applyMaskedSwaps(state, pbox.mask[r]);
        applyWordShuffle(state, kPboxShuffle);
        applyPboxRotations(state, pbox.rotation[r]);
    }
    applyMaskedSwaps(state, pbox.mask[kPboxSubrounds - 1]);
}

// Runs the steps of applyPbox in reverse; since each rotation is 1..63, rotating by 64 - r stays
// in range and undoes rotl by r.
void OdoCrypt::applyInvPbox(State state, const Pbox& pbox)
{
    applyMaskedSwaps(state, pbox.mask[kPboxSubrounds - 1]);
    for (int r = kPboxSubrounds - 2; r >= 0; r--) {
        int32_t back[kWords / 2];
        for (int i = 0; i < kWords / 2; i++)
            back[i] = 64 - pbox.rotation[r][i];
        applyPboxRotations(state, back);
        applyWordShuffle(state, kInvPboxShuffle);
        applyMaskedSwaps(state, pbox.mask[r]);
    }
}

// Each output word is the next word XOR six rotations of the current word, all read from the old
// state, so the results go to a separate buffer first.
void OdoCrypt::applyRotations(State state, const int32_t rotations[kRotationCount])
{
    uint64_t next[kWords];
    for (int i = 0; i < kWords; i++) {
        next[i] = state[(i + 1) % kWords];
        for (int r = 0; r < kRotationCount; r++)
            next[i] ^= std::rotl(state[i], rotations[r]);
    }
    memcpy(state, next, sizeof next);
}

// Bit i of the key flips the lowest bit of word i, so the ten words use key bits 0..9.
void OdoCrypt::applyRoundKey(State state, int key)
{
    for (int i = 0; i < kWords; i++)
        state[i] ^= (key >> i) & 1;
}

void OdoCrypt::encrypt(uint8_t cipher[kBlockBytes], const uint8_t plain[kBlockBytes]) const
{
    State state;
    unpack(state, plain);
    preMix(state);
    for (int round = 0; round < kRounds; round++) {
        applyPbox(state, Permutation[0]);
        applySboxes(state, Sbox1, Sbox2);
        applyPbox(state, Permutation[1]);
        applyRotations(state, Rotations);
        applyRoundKey(state, RoundKey[round]);
    }
    pack(state, cipher);
}

// Rebuilds the inverse S-boxes on every call; because each box is a permutation, every inverse
// entry gets written. The round steps then run in reverse order.
void OdoCrypt::decrypt(uint8_t plain[kBlockBytes], const uint8_t cipher[kBlockBytes]) const
{
    uint8_t invSbox1[kWords * kSmallPerWord][64];
    uint16_t invSbox2[kWords][1024];
    for (int i = 0; i < kWords * kSmallPerWord; i++)
        for (int j = 0; j < 64; j++)
            invSbox1[i][Sbox1[i][j]] = uint8_t(j);
    for (int i = 0; i < kWords; i++)
        for (int j = 0; j < 1024; j++)
            invSbox2[i][Sbox2[i][j]] = uint16_t(j);

    State state;
    unpack(state, cipher);
    for (int round = kRounds - 1; round >= 0; round--) {
        applyRoundKey(state, RoundKey[round]);
        // The rotation layer has order 640 on these words, so 639 more passes undo one.
        for (int i = 0; i < 639; i++)
            applyRotations(state, Rotations);
        applyInvPbox(state, Permutation[1]);
        applySboxes(state, invSbox1, invSbox2);
        applyInvPbox(state, Permutation[0]);
    }
    preMix(state);
    pack(state, plain);
}
