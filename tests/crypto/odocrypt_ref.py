#!/usr/bin/python3
"""Second, separate implementation of the OdoCrypt block cipher, for cross-checking the C++ one.

Written from the cipher's description only (Python standard library, no shared code). Commands, one per
line on standard input, each answered by one line of lower-case hex on standard output:

    encrypt KEY BLOCK     KEY: decimal or 0x-prefixed 32-bit key; BLOCK: 80 bytes in hex
    decrypt KEY BLOCK
    rotations KEY         the six rotation amounts, as six 2-digit hex values

Exit status 2 and a message on standard error for a malformed line.
"""
import sys

MASK64 = (1 << 64) - 1
WORDS = 10
ROUNDS = 84
SMALL_PER_WORD = 4
PBOX_SUBROUNDS = 6
PBOX_M = 3
INV_PBOX_M = 7
ROTATION_COUNT = 6


class KeyStream:
    """The 64-bit linear congruential generator that derives every table from the key."""

    def __init__(self, key):
        self.current = key & 0xFFFFFFFF
        self.multiplicand = 1
        self.addend = 0

    def next32(self):
        self.addend = (self.addend + self.multiplicand * 0x14057B7EF767814F) & MASK64
        self.multiplicand = (self.multiplicand * 0x5851F42D4C957F2D) & MASK64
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


def rotl(x, n):
    n %= 64
    return ((x << n) | (x >> (64 - n))) & MASK64 if n else x


class Cipher:
    def __init__(self, key):
        ks = KeyStream(key)
        self.small = [ks.permutation(64) for _ in range(WORDS * SMALL_PER_WORD)]
        self.large = [ks.permutation(1024) for _ in range(WORDS)]
        self.pboxes = []
        for _ in range(2):
            masks = [[ks.next64() for _ in range(WORDS // 2)] for _ in range(PBOX_SUBROUNDS)]
            rots = [[ks.below(63) + 1 for _ in range(WORDS // 2)] for _ in range(PBOX_SUBROUNDS - 1)]
            self.pboxes.append((masks, rots))
        b = ks.permutation(63)
        self.rotations = [b[i] + 1 for i in range(5)]
        total = sum(self.rotations)
        for j in range(5, 63):
            if (b[j] + 1 + total) % 2 == 1:
                self.rotations.append(b[j] + 1)
                break
        self.round_keys = [ks.below(1024) for _ in range(ROUNDS)]

    # --- the steps, each returning a new list of words ---

    @staticmethod
    def pre_mix(s):
        t = 0
        for w in s:
            t ^= w
        t ^= t >> 32
        return [w ^ t for w in s]

    @staticmethod
    def sboxes(s, small, large):
        out = []
        for i, w in enumerate(s):
            nw = 0
            for k in range(4):
                p = 16 * k
                lo = (w >> p) & 0x3F
                hi = (w >> (p + 6)) & 0x3FF
                nw |= small[4 * i + k][lo] << p
                nw |= large[i][hi] << (p + 6)
            out.append(nw)
        return out

    @staticmethod
    def masked_swaps(s, masks):
        s = list(s)
        for i in range(WORDS // 2):
            a, b = s[2 * i], s[2 * i + 1]
            d = (a ^ b) & masks[i]
            s[2 * i], s[2 * i + 1] = a ^ d, b ^ d
        return s

    @staticmethod
    def word_shuffle(s, m):
        out = [0] * WORDS
        for i in range(WORDS):
            out[(m * i) % WORDS] = s[i]
        return out

    @staticmethod
    def pbox_rotations(s, amounts):
        s = list(s)
        for i in range(WORDS // 2):
            s[2 * i] = rotl(s[2 * i], amounts[i])
        return s

    def pbox(self, s, box):
        masks, rots = box
        for r in range(PBOX_SUBROUNDS - 1):
            s = self.masked_swaps(s, masks[r])
            s = self.word_shuffle(s, PBOX_M)
            s = self.pbox_rotations(s, rots[r])
        return self.masked_swaps(s, masks[PBOX_SUBROUNDS - 1])

    def inv_pbox(self, s, box):
        masks, rots = box
        s = self.masked_swaps(s, masks[PBOX_SUBROUNDS - 1])
        for r in range(PBOX_SUBROUNDS - 2, -1, -1):
            s = self.pbox_rotations(s, [64 - a for a in rots[r]])
            s = self.word_shuffle(s, INV_PBOX_M)
            s = self.masked_swaps(s, masks[r])
        return s

    def rotation_layer(self, s):
        out = []
        for i in range(WORDS):
            v = s[(i + 1) % WORDS]
            for r in self.rotations:
                v ^= rotl(s[i], r)
            out.append(v)
        return out

    @staticmethod
    def round_key(s, k):
        return [w ^ ((k >> i) & 1) for i, w in enumerate(s)]

    # --- the cipher ---

    def encrypt(self, block):
        s = [int.from_bytes(block[8 * i:8 * i + 8], "little") for i in range(WORDS)]
        s = self.pre_mix(s)
        for r in range(ROUNDS):
            s = self.pbox(s, self.pboxes[0])
            s = self.sboxes(s, self.small, self.large)
            s = self.pbox(s, self.pboxes[1])
            s = self.rotation_layer(s)
            s = self.round_key(s, self.round_keys[r])
        return b"".join(w.to_bytes(8, "little") for w in s)

    def decrypt(self, block):
        inv_small = [invert(t) for t in self.small]
        inv_large = [invert(t) for t in self.large]
        s = [int.from_bytes(block[8 * i:8 * i + 8], "little") for i in range(WORDS)]
        for r in range(ROUNDS - 1, -1, -1):
            s = self.round_key(s, self.round_keys[r])
            for _ in range(639):
                s = self.rotation_layer(s)
            s = self.inv_pbox(s, self.pboxes[1])
            s = self.sboxes(s, inv_small, inv_large)
            s = self.inv_pbox(s, self.pboxes[0])
        s = self.pre_mix(s)
        return b"".join(w.to_bytes(8, "little") for w in s)


def invert(table):
    inv = [0] * len(table)
    for i, v in enumerate(table):
        inv[v] = i
    return inv


def fail(lineno, why):
    sys.stderr.write("line %d: %s\n" % (lineno, why))
    sys.exit(2)


def main():
    ciphers = {}
    for lineno, line in enumerate(sys.stdin, 1):
        parts = line.split()
        if not parts:
            continue
        try:
            key = int(parts[1], 0)
        except (IndexError, ValueError):
            fail(lineno, "expected a key")
        if not 0 <= key <= 0xFFFFFFFF:
            fail(lineno, "key out of range")
        cipher = ciphers.get(key)
        if cipher is None:
            cipher = ciphers[key] = Cipher(key)
        if parts[0] == "rotations" and len(parts) == 2:
            print("".join("%02x" % r for r in cipher.rotations))
        elif parts[0] in ("encrypt", "decrypt") and len(parts) == 3:
            try:
                block = bytes.fromhex(parts[2])
            except ValueError:
                fail(lineno, "block is not hex")
            if len(block) != 80:
                fail(lineno, "block must be 80 bytes")
            out = cipher.encrypt(block) if parts[0] == "encrypt" else cipher.decrypt(block)
            print(out.hex())
        else:
            fail(lineno, "unknown command")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
