#!/usr/bin/python3
"""Second, independently written OdoCrypt: the cross-check for the C++ cipher.

Reads lines "enc KEY HEX" or "dec KEY HEX" (KEY a decimal 32-bit key, HEX an 80-byte block in hex)
from standard input and prints one lower-case hex block per line. "--self-check" runs the
cipher's own consistency checks instead. Standard library only.
"""

import sys

MASK64 = (1 << 64) - 1
WORDS = 10
ROUNDS = 84
SMALL_BITS = 6
LARGE_BITS = 10
SUBROUNDS = 6
SHUFFLE = 3
INV_SHUFFLE = 7
ROTATIONS = 6
BLOCK_BYTES = 8 * WORDS

LCG_ADDEND = 0x14057B7EF767814F
LCG_MULTIPLIER = 0x5851F42D4C957F2D


class KeyStream:
    """The 64-bit congruential generator that every table is drawn from."""

    def __init__(self, key):
        self.current = key & 0xFFFFFFFF
        self.multiplicand = 1
        self.addend = 0

    def next32(self):
        self.addend = (self.addend + self.multiplicand * LCG_ADDEND) & MASK64
        self.multiplicand = (self.multiplicand * LCG_MULTIPLIER) & MASK64
        self.current = (self.current * self.multiplicand + self.addend) & MASK64
        return self.current >> 32

    def below(self, n):
        return (self.next32() * n) >> 32

    def next64(self):
        high = self.next32()
        low = self.next32()
        return (high << 32) | low

    def permutation(self, n):
        p = list(range(n))
        for i in range(1, n):
            j = self.below(i + 1)
            p[i], p[j] = p[j], p[i]
        return p


def rotl(w, r):
    r %= 64
    return ((w << r) | (w >> (64 - r))) & MASK64 if r else w


def unpack(block):
    return [int.from_bytes(block[8 * i:8 * i + 8], "little") for i in range(WORDS)]


def pack(state):
    return b"".join(w.to_bytes(8, "little") for w in state)


def pre_mix(state):
    t = 0
    for w in state:
        t ^= w
    t ^= t >> 32
    return [w ^ t for w in state]


def apply_sboxes(state, small, large):
    out = []
    for i, w in enumerate(state):
        n = 0
        for k in range(4):
            p = 16 * k
            lo = (w >> p) & ((1 << SMALL_BITS) - 1)
            hi = (w >> (p + SMALL_BITS)) & ((1 << LARGE_BITS) - 1)
            n |= small[4 * i + k][lo] << p
            n |= large[i][hi] << (p + SMALL_BITS)
        out.append(n)
    return out


def apply_masked_swaps(state, masks):
    s = list(state)
    for i in range(WORDS // 2):
        d = (s[2 * i] ^ s[2 * i + 1]) & masks[i]
        s[2 * i] ^= d
        s[2 * i + 1] ^= d
    return s


def apply_word_shuffle(state, m):
    s = [0] * WORDS
    for i in range(WORDS):
        s[(m * i) % WORDS] = state[i]
    return s


def apply_pbox_rotations(state, amounts):
    s = list(state)
    for i in range(WORDS // 2):
        s[2 * i] = rotl(s[2 * i], amounts[i])
    return s


def apply_pbox(state, pbox):
    masks, rots = pbox
    for r in range(SUBROUNDS - 1):
        state = apply_masked_swaps(state, masks[r])
        state = apply_word_shuffle(state, SHUFFLE)
        state = apply_pbox_rotations(state, rots[r])
    return apply_masked_swaps(state, masks[SUBROUNDS - 1])


def apply_inv_pbox(state, pbox):
    masks, rots = pbox
    state = apply_masked_swaps(state, masks[SUBROUNDS - 1])
    for r in range(SUBROUNDS - 2, -1, -1):
        state = apply_pbox_rotations(state, [64 - a for a in rots[r]])
        state = apply_word_shuffle(state, INV_SHUFFLE)
        state = apply_masked_swaps(state, masks[r])
    return state


def apply_rotations(state, rotations):
    out = []
    for i in range(WORDS):
        n = state[(i + 1) % WORDS]
        for r in rotations:
            n ^= rotl(state[i], r)
        out.append(n)
    return out


def apply_round_key(state, k):
    return [w ^ ((k >> i) & 1) for i, w in enumerate(state)]


def inverse_table(t):
    inv = [0] * len(t)
    for i, v in enumerate(t):
        inv[v] = i
    return inv


# The rotation layer on the whole state packed into one 640-bit integer (word i at bit 64 i):
# the same map as apply_rotations, fast enough to repeat 639 times per round in Python.
PACKED_BITS = 64 * WORDS
PACKED_MASK = (1 << PACKED_BITS) - 1


def _repeat_word(w):
    return sum(w << (64 * i) for i in range(WORDS))


def packed(state):
    return sum(w << (64 * i) for i, w in enumerate(state))


def unpacked(x):
    return [(x >> (64 * i)) & MASK64 for i in range(WORDS)]


def packed_word_rotl_masks(r):
    """Masks that keep, in every word, the bits that stay inside it after a left shift by r."""
    return _repeat_word((MASK64 << r) & MASK64), _repeat_word((1 << r) - 1)


def packed_word_rotl(x, r, masks):
    """Every word of the packed state rotated left by r (masks from packed_word_rotl_masks)."""
    high, low = masks
    return ((x << r) & high) | ((x >> (64 - r)) & low) if r else x


def packed_rotations(x, rotations, masks):
    n = (x >> 64) | ((x & MASK64) << (PACKED_BITS - 64))
    for r, m in zip(rotations, masks):
        n ^= packed_word_rotl(x, r, m)
    return n


class OdoCrypt:
    def __init__(self, key):
        g = KeyStream(key)
        self.small = [g.permutation(1 << SMALL_BITS) for _ in range(4 * WORDS)]
        self.large = [g.permutation(1 << LARGE_BITS) for _ in range(WORDS)]
        self.pboxes = []
        for _ in range(2):
            masks = [[g.next64() for _ in range(WORDS // 2)] for _ in range(SUBROUNDS)]
            rots = [[g.below(63) + 1 for _ in range(WORDS // 2)] for _ in range(SUBROUNDS - 1)]
            self.pboxes.append((masks, rots))
        b = g.permutation(63)
        self.rotations = [b[i] + 1 for i in range(5)]
        base = sum(self.rotations)
        for j in range(5, 63):
            if (b[j] + 1 + base) % 2 == 1:
                self.rotations.append(b[j] + 1)
                break
        self.round_keys = [g.below(1 << LARGE_BITS) for _ in range(ROUNDS)]
        self._packed_masks = [packed_word_rotl_masks(r) for r in self.rotations]
        self._inverse = None  # inverse S-boxes and rotation-layer tables, built by the first decrypt

    def tables(self):
        return (self.small, self.large, self.pboxes, self.rotations, self.round_keys)

    def encrypt(self, plain):
        s = pre_mix(unpack(plain))
        for r in range(ROUNDS):
            s = apply_pbox(s, self.pboxes[0])
            s = apply_sboxes(s, self.small, self.large)
            s = apply_pbox(s, self.pboxes[1])
            s = apply_rotations(s, self.rotations)
            s = apply_round_key(s, self.round_keys[r])
        return pack(s)

    def repeat_rotations(self, s, literal=False):
        """apply_rotations 639 times in a row (on the packed state unless literal)."""
        if literal:
            for _ in range(639):
                s = apply_rotations(s, self.rotations)
            return s
        x = packed(s)
        for _ in range(639):
            x = packed_rotations(x, self.rotations, self._packed_masks)
        return unpacked(x)

    def _inverse_rotation_tables(self):
        """Byte tables of the 639-fold rotation layer, built from its image of bit 0 of word 0.

        The layer commutes with rotating every word by one bit and with moving every word one
        place, so the image of bit j of word i is that image with both applied; the tables hold
        the images of every byte value at each byte of word 0.
        """
        image = packed(self.repeat_rotations([1] + [0] * (WORDS - 1)))
        basis = [packed_word_rotl(image, j, packed_word_rotl_masks(j)) for j in range(64)]
        tables = []
        for b in range(8):
            t = [0] * 256
            for v in range(1, 256):
                low_bit = (v & -v).bit_length() - 1
                t[v] = t[v & (v - 1)] ^ basis[8 * b + low_bit]
            tables.append(t)
        return tables

    def invert_rotations(self, s, tables):
        """The 639-fold rotation layer through the byte tables."""
        x = 0
        for i in reversed(range(WORDS)):
            w = s[i]
            y = 0
            for b in range(8):
                y ^= tables[b][(w >> (8 * b)) & 0xFF]
            # move what word 0 produced to word i onwards: rotate the packed state by i words
            x ^= ((y << (64 * i)) | (y >> (PACKED_BITS - 64 * i))) & PACKED_MASK
        return unpacked(x)

    def decrypt(self, cipher, literal=False):
        if self._inverse is None:
            self._inverse = ([inverse_table(t) for t in self.small], [inverse_table(t) for t in self.large],
                             self._inverse_rotation_tables())
        inv_small, inv_large, tables = self._inverse
        s = unpack(cipher)
        for r in range(ROUNDS - 1, -1, -1):
            s = apply_round_key(s, self.round_keys[r])
            s = self.repeat_rotations(s, True) if literal else self.invert_rotations(s, tables)
            s = apply_inv_pbox(s, self.pboxes[1])
            s = apply_sboxes(s, inv_small, inv_large)
            s = apply_inv_pbox(s, self.pboxes[0])
        return pack(pre_mix(s))


def run_lines(inp, out):
    ciphers = {}
    for lineno, line in enumerate(inp, 1):
        parts = line.split()
        if not parts:
            continue
        if len(parts) != 3 or parts[0] not in ("enc", "dec"):
            sys.exit(f"line {lineno}: expected 'enc|dec KEY HEX'")
        key = int(parts[1], 10)
        block = bytes.fromhex(parts[2])
        if not 0 <= key <= 0xFFFFFFFF or len(block) != BLOCK_BYTES:
            sys.exit(f"line {lineno}: key must be 32-bit and the block {BLOCK_BYTES} bytes")
        if key not in ciphers:
            ciphers = {key: OdoCrypt(key)}  # input is grouped by key; keep one object
        c = ciphers[key]
        result = c.encrypt(block) if parts[0] == "enc" else c.decrypt(block)
        out.write(result.hex() + "\n")
    out.flush()


def self_check():
    import random

    rng = random.Random(20261214)
    keys = [0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF]
    keys += [rng.getrandbits(32) for _ in range(9)]
    zero = bytes(BLOCK_BYTES)
    zero_ciphers = set()
    for key in keys:
        c = OdoCrypt(key)
        assert c.tables() == OdoCrypt(key).tables(), "same key, different tables"
        for t in c.small:
            assert sorted(t) == list(range(64))
        for t in c.large:
            assert sorted(t) == list(range(1024))
        for masks, rots in c.pboxes:
            assert len(masks) == 6 and all(len(m) == 5 and all(0 <= v <= MASK64 for v in m) for m in masks)
            assert len(rots) == 5 and all(len(a) == 5 and all(1 <= v <= 63 for v in a) for a in rots)
        assert len(c.rotations) == 6 and len(set(c.rotations)) == 6
        assert all(1 <= r <= 63 for r in c.rotations) and sum(c.rotations) % 2 == 1
        assert len(c.round_keys) == 84 and all(0 <= k < 1024 for k in c.round_keys)
        s = [rng.getrandbits(64) for _ in range(WORDS)]
        assert pre_mix(pre_mix(s)) == s
        # Every step's inverse, one at a time.
        assert apply_inv_pbox(apply_pbox(s, c.pboxes[0]), c.pboxes[0]) == s
        tables = c._inverse_rotation_tables()
        assert c.invert_rotations(apply_rotations(s, c.rotations), tables) == s
        assert c.invert_rotations(s, tables) == c.repeat_rotations(s)
        assert packed_rotations(packed(s), c.rotations, c._packed_masks) == packed(
            apply_rotations(s, c.rotations))
        inv = ([inverse_table(t) for t in c.small], [inverse_table(t) for t in c.large])
        assert apply_sboxes(apply_sboxes(s, c.small, c.large), *inv) == s
        blocks = [zero, bytes([0xFF]) * BLOCK_BYTES, bytes(rng.getrandbits(8) for _ in range(BLOCK_BYTES))]
        for block in blocks:
            e = c.encrypt(block)
            assert len(e) == BLOCK_BYTES and e != block
            assert c.decrypt(e) == block, f"key {key}: decrypt does not undo encrypt"
        zero_ciphers.add(c.encrypt(zero))
    assert len(zero_ciphers) == len(keys), "all-zero plaintext not key-dependent"
    # The packed rotation layer against the plain one, through a whole decryption.
    c = OdoCrypt(keys[-1])
    e = c.encrypt(blocks[-1])
    assert c.decrypt(e, literal=True) == c.decrypt(e) == blocks[-1]
    print(f"self-check passed: {len(keys)} keys, {len(keys) * len(blocks)} blocks")


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-check"]:
        self_check()
    else:
        run_lines(sys.stdin, sys.stdout)
