#!/usr/bin/python3
"""A Stratum pool on 127.0.0.1 for the tests: both dialects, several ports, one process.

Each --pool DIALECT:ALGORITHM (dialect "mining" or "login") opens one pool port. A control port takes
POST /COMMAND with a JSON body and answers JSON. The first line on standard output is
{"control": PORT, "pools": [PORT, ...]}; the process ends when its standard input closes.

Every pool keeps a transcript of the bytes it received, plays scripted replies and faults, and judges
shares for real: it rebuilds the coinbase, merkle root and header (or the blob with its nonce) from
what the client submitted and hashes them with the pool's algorithm (ALGORITHMS below: the coinbase hash,
the header hash, the target multiplier). Hashlib gives SHA-2, SHA-3 and BLAKE2; Keccak, KangarooTwelve,
JH-512, ECHO-512 and BLAKE-256 are written below from their published descriptions.
Error codes: 20 other, 21 job not found, 22 duplicate, 23 low difficulty, 24 unauthorised,
25 not subscribed. Standard library only.
"""
import argparse
import gzip
import hashlib
import json
import os
import random
import socket
import struct
import sys
import threading
import time
from fractions import Fraction
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIFF1 = 0xFFFF << 208
ERRORS = {20: "Other/Unknown", 21: "Job not found", 22: "Duplicate share", 23: "Low difficulty share",
          24: "Unauthorized worker", 25: "Not subscribed"}


# ---- Keccak sponges and KangarooTwelve (single chunk, empty customisation), from the published descriptions ----

KECCAK_RC = []
def _round_constants():
    r = 1
    for _ in range(24):
        c = 0
        for j in range(7):
            r = ((r << 1) ^ ((r >> 7) * 0x71)) % 256
            if r & 2:
                c ^= 1 << ((1 << j) - 1)
        KECCAK_RC.append(c)
_round_constants()
ROT = [[0] * 5 for _ in range(5)]
def _rotations():
    x, y = 1, 0
    for t in range(24):
        ROT[x][y] = ((t + 1) * (t + 2) // 2) % 64
        x, y = y, (2 * x + 3 * y) % 5
_rotations()
MASK = (1 << 64) - 1


def keccak_p1600(lanes, rounds):
    """lanes[x][y] of 64-bit ints; the last `rounds` rounds of Keccak-f[1600]."""
    for rc in KECCAK_RC[24 - rounds:]:
        c = [lanes[x][0] ^ lanes[x][1] ^ lanes[x][2] ^ lanes[x][3] ^ lanes[x][4] for x in range(5)]
        d = [c[(x - 1) % 5] ^ (((c[(x + 1) % 5] << 1) | (c[(x + 1) % 5] >> 63)) & MASK) for x in range(5)]
        a = [[lanes[x][y] ^ d[x] for y in range(5)] for x in range(5)]
        b = [[0] * 5 for _ in range(5)]
        for x in range(5):
            for y in range(5):
                r = ROT[x][y]
                v = a[x][y]
                b[y][(2 * x + 3 * y) % 5] = ((v << r) | (v >> (64 - r))) & MASK if r else v
        lanes = [[b[x][y] ^ ((~b[(x + 1) % 5][y]) & b[(x + 2) % 5][y]) for y in range(5)] for x in range(5)]
        lanes[0][0] ^= rc
    return lanes


def keccak_sponge(message, rate, pad, rounds, length):
    """A Keccak sponge: rate in bytes, the first padding byte (0x01 Keccak, 0x06 SHA-3, 0x07 TurboSHAKE)."""
    data = bytearray(message) + bytes([pad])
    data += bytes(-len(data) % rate)
    data[-1] ^= 0x80
    lanes = [[0] * 5 for _ in range(5)]
    for off in range(0, len(data), rate):
        block = data[off:off + rate]
        for i in range(rate // 8):
            lanes[i % 5][i // 5] ^= int.from_bytes(block[8 * i:8 * i + 8], "little")
        lanes = keccak_p1600(lanes, rounds)
    out = b""
    while len(out) < length:
        out += b"".join(lanes[i % 5][i // 5].to_bytes(8, "little") for i in range(rate // 8))
        lanes = keccak_p1600(lanes, rounds)
    return out[:length]


def turboshake128(message, domain, length):
    return keccak_sponge(message, 168, domain, 12, length)


def keccak256(message):
    return keccak_sponge(message, 136, 0x01, 24, 32)


def keccak512(message):
    return keccak_sponge(message, 72, 0x01, 24, 64)


def k12(message):
    """KangarooTwelve with an empty customisation string, 32 bytes, for messages below 8 KiB."""
    assert len(message) + 1 <= 8192
    return turboshake128(bytes(message) + b"\x00", 0x07, 32)


# ---- JH-512, written from the JH submission's description (grouped 4-bit elements, tables per pair) ----

JH_S = ((9, 0, 4, 11, 13, 12, 3, 15, 1, 10, 2, 6, 7, 5, 8, 14),
        (3, 12, 6, 13, 5, 7, 1, 9, 15, 2, 0, 4, 11, 10, 14, 8))


def _jh_linear(a, b):
    """The MDS step on two 4-bit elements (bit 0 the most significant): (a, b) -> (c, d)."""
    a0, a1, a2, a3 = (a >> 3) & 1, (a >> 2) & 1, (a >> 1) & 1, a & 1
    b0, b1, b2, b3 = (b >> 3) & 1, (b >> 2) & 1, (b >> 1) & 1, b & 1
    d0, d1, d2, d3 = b0 ^ a1, b1 ^ a2, b2 ^ a3 ^ a0, b3 ^ a0
    c0, c1, c2, c3 = a0 ^ d1, a1 ^ d2, a2 ^ d3 ^ d0, a3 ^ d0
    return (c0 << 3) | (c1 << 2) | (c2 << 1) | c3, (d0 << 3) | (d1 << 2) | (d2 << 1) | d3


def _jh_permutation(d):
    """P_d as a source list: element j of the output is element src[j] of the input."""
    n = 1 << d
    pi = list(range(n))
    for i in range(n // 4):
        pi[4 * i + 2], pi[4 * i + 3] = 4 * i + 3, 4 * i + 2
    p1 = [0] * n
    for i in range(n // 2):
        p1[i], p1[i + n // 2] = 2 * i, 2 * i + 1
    phi = list(range(n))
    for i in range(n // 4, n // 2):
        phi[2 * i], phi[2 * i + 1] = 2 * i + 1, 2 * i
    return [pi[p1[phi[j]]] for j in range(n)]


def _jh_round(q, bits, perm):
    """One round on a list of 4-bit elements with one S-box selector bit per element."""
    v = [JH_S[c][x] for x, c in zip(q, bits)]
    w = []
    for i in range(0, len(v), 2):
        w.extend(_jh_linear(v[i], v[i + 1]))
    return [w[s] for s in perm]


JH_PERM8 = _jh_permutation(8)
# Per pair of elements and its two selector bits: the pair after S-boxes and the MDS step, as c << 4 | d.
JH_PAIR = [0] * 1024
for _sel in range(4):
    for _x in range(16):
        for _y in range(16):
            _c, _d = _jh_linear(JH_S[_sel >> 1][_x], JH_S[_sel & 1][_y])
            JH_PAIR[_sel << 8 | _x << 4 | _y] = _c << 4 | _d
JH_NIBBLE = [[b >> 4 for b in range(256)], [b & 15 for b in range(256)]]


def _jh_round_keys():
    """The 42 round constants of E8 as per-pair selectors (shifted to index JH_PAIR)."""
    c = 0x6a09e667f3bcc908b2fb1366ea957d3e3adec17512775099da2f590b0667322a
    perm6 = _jh_permutation(6)
    keys = []
    for _ in range(42):
        bits = [(c >> (255 - i)) & 1 for i in range(256)]
        keys.append([(bits[2 * i] << 1 | bits[2 * i + 1]) << 8 for i in range(128)])
        q = [(c >> (252 - 4 * i)) & 15 for i in range(64)]
        q = _jh_round(q, [0] * 64, perm6)
        c = 0
        for x in q:
            c = c << 4 | x
    return keys


JH_KEYS = _jh_round_keys()
# Element j of the state after a round comes from this pair's byte and this half of it.
JH_SRC = [(s >> 1, s & 1) for s in JH_PERM8]


def _jh_e8(h):
    """E8 on the 1024-bit state h (bit 0 the most significant of the integer)."""
    bits = [(h >> (1023 - i)) & 1 for i in range(1024)]
    q = []
    for i in range(128):
        q.append(bits[i] << 3 | bits[i + 256] << 2 | bits[i + 512] << 1 | bits[i + 768])
        q.append(bits[i + 128] << 3 | bits[i + 384] << 2 | bits[i + 640] << 1 | bits[i + 896])
    pairs = [q[2 * i] << 4 | q[2 * i + 1] for i in range(128)]
    for key in JH_KEYS:
        w = [JH_PAIR[k | p] for k, p in zip(key, pairs)]
        e = [JH_NIBBLE[half][w[byte]] for byte, half in JH_SRC]
        pairs = [e[2 * i] << 4 | e[2 * i + 1] for i in range(128)]
    out = [0] * 1024
    for i in range(128):
        a, b = pairs[i] >> 4, pairs[i] & 15
        out[i], out[i + 256], out[i + 512], out[i + 768] = a >> 3, (a >> 2) & 1, (a >> 1) & 1, a & 1
        out[i + 128], out[i + 384], out[i + 640], out[i + 896] = b >> 3, (b >> 2) & 1, (b >> 1) & 1, b & 1
    return int("".join("1" if x else "0" for x in out), 2)


def _jh_compress(h, block):
    m = int.from_bytes(block, "big")
    return _jh_e8(h ^ (m << 512)) ^ m


JH512_IV = _jh_compress(0x0200 << 1008, bytes(64))


def jh512(message):
    """JH-512: the message, a one bit, zeros, its 128-bit length; at least 512 bits of padding."""
    n = len(message)
    h = JH512_IV
    data = bytes(message) + b"\x80" + bytes(47 + (-n % 64)) + (8 * n).to_bytes(16, "big")
    for off in range(0, len(data), 64):
        h = _jh_compress(h, data[off:off + 64])
    return (h & ((1 << 512) - 1)).to_bytes(64, "big")


# ---- ECHO-512, written from the ECHO submission's description (AES rounds on 128-bit words) ----

def _aes_sbox():
    def mul(a, b):
        r = 0
        while b:
            if b & 1:
                r ^= a
            a = ((a << 1) ^ (0x11B if a & 0x80 else 0)) & 0xFF
            b >>= 1
        return r
    box = []
    for x in range(256):
        inv = next((y for y in range(1, 256) if mul(x, y) == 1), 0)
        b = inv
        for k in range(1, 5):
            b ^= ((inv << k) | (inv >> (8 - k))) & 0xFF
        box.append(b ^ 0x63)
    return box


AES_SBOX = _aes_sbox()
# One AES round on four little-endian 32-bit columns goes through these: row r of the output column.
AES_T = [[0] * 256 for _ in range(4)]
for _x, _s in enumerate(AES_SBOX):
    _s2 = ((_s << 1) ^ (0x11B if _s & 0x80 else 0)) & 0xFF
    _t = _s2 | _s << 8 | _s << 16 | (_s2 ^ _s) << 24
    for _r in range(4):
        AES_T[_r][_x] = ((_t << 8 * _r) | (_t >> (32 - 8 * _r))) & 0xFFFFFFFF
T0, T1, T2, T3 = AES_T


def _aes_round(a0, a1, a2, a3, k0, k1, k2, k3):
    return (T0[a0 & 255] ^ T1[(a1 >> 8) & 255] ^ T2[(a2 >> 16) & 255] ^ T3[a3 >> 24] ^ k0,
            T0[a1 & 255] ^ T1[(a2 >> 8) & 255] ^ T2[(a3 >> 16) & 255] ^ T3[a0 >> 24] ^ k1,
            T0[a2 & 255] ^ T1[(a3 >> 8) & 255] ^ T2[(a0 >> 16) & 255] ^ T3[a1 >> 24] ^ k2,
            T0[a3 & 255] ^ T1[(a0 >> 8) & 255] ^ T2[(a1 >> 16) & 255] ^ T3[a2 >> 24] ^ k3)


def _xtime4(x):
    """Doubling in GF(2^8) of the four bytes of a 32-bit word."""
    return ((x & 0x7F7F7F7F) << 1) ^ (((x >> 7) & 0x01010101) * 0x1B)


def _echo_compress(v, block, counter):
    """v: eight words (each four 32-bit columns); block: 128 bytes; counter: message bits so far."""
    m = [struct.unpack_from("<4I", block, 16 * i) for i in range(8)]
    w = list(v) + m
    for _ in range(10):
        for i in range(16):
            k0, k1, k2, k3 = (counter & 0xFFFFFFFF, (counter >> 32) & 0xFFFFFFFF,
                              (counter >> 64) & 0xFFFFFFFF, (counter >> 96) & 0xFFFFFFFF)
            w[i] = _aes_round(*_aes_round(*w[i], k0, k1, k2, k3), 0, 0, 0, 0)
            counter += 1
        # rows shift by their index: the word at row r, column c comes from column c + r
        w = [w[4 * ((j // 4 + j % 4) % 4) + j % 4] for j in range(16)]
        mixed = []
        for col in range(4):
            a, b, c, d = w[4 * col:4 * col + 4]
            rows = ([], [], [], [])
            for x, y, z, t in zip(a, b, c, d):
                rows[0].append(_xtime4(x ^ y) ^ y ^ z ^ t)
                rows[1].append(_xtime4(y ^ z) ^ x ^ z ^ t)
                rows[2].append(_xtime4(z ^ t) ^ x ^ y ^ t)
                rows[3].append(_xtime4(t ^ x) ^ x ^ y ^ z)
            mixed.extend(tuple(r) for r in rows)
        w = mixed
    return [tuple(v[i][j] ^ m[i][j] ^ w[i][j] ^ w[i + 8][j] for j in range(4)) for i in range(8)]


def echo512(message):
    """ECHO-512, salt zero: the message, a one bit, zeros, the digest size (16 bits), the 128-bit length;
    the counter of a block is the message bits up to its end, zero for a block of padding alone."""
    n = len(message)
    v = [(512, 0, 0, 0)] * 8
    data = bytes(message) + b"\x80" + bytes(-(n + 19) % 128) + struct.pack("<H", 512) + (8 * n).to_bytes(16, "little")
    for off in range(0, len(data), 128):
        bits = min(8 * n, 8 * (off + 128))
        counter = bits if 8 * off < 8 * n else 0
        v = _echo_compress(v, data[off:off + 128], counter)
    return b"".join(struct.pack("<4I", *v[i]) for i in range(4))


# ---- BLAKE-256 with 8 rounds, written from the BLAKE submission's description ----

BLAKE_C = (0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344, 0xA4093822, 0x299F31D0, 0x082EFA98, 0xEC4E6C89,
           0x452821E6, 0x38D01377, 0xBE5466CF, 0x34E90C6C, 0xC0AC29B7, 0xC97C50DD, 0x3F84D5B5, 0xB5470917)
BLAKE_SIGMA = ((0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
               (14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3),
               (11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4),
               (7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8),
               (9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13),
               (2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9),
               (12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11),
               (13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10))
BLAKE_STEPS = ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
               (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14))
SHA256_IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19)
M32 = 0xFFFFFFFF


def _blake256_compress(h, block, t):
    m = struct.unpack(">16I", block)
    v = list(h) + list(BLAKE_C[:4]) + [t & M32 ^ BLAKE_C[4], t & M32 ^ BLAKE_C[5], t >> 32 ^ BLAKE_C[6],
                                       t >> 32 ^ BLAKE_C[7]]
    for r in range(8):
        s = BLAKE_SIGMA[r]
        for i, (a, b, c, d) in enumerate(BLAKE_STEPS):
            x, y = s[2 * i], s[2 * i + 1]
            for word, constant, r1, r2 in ((x, y, 16, 12), (y, x, 8, 7)):
                v[a] = (v[a] + v[b] + (m[word] ^ BLAKE_C[constant])) & M32
                z = v[d] ^ v[a]
                v[d] = (z >> r1 | z << (32 - r1)) & M32
                v[c] = (v[c] + v[d]) & M32
                z = v[b] ^ v[c]
                v[b] = (z >> r2 | z << (32 - r2)) & M32
    return [h[i] ^ v[i] ^ v[i + 8] for i in range(8)]


def blake256r8(message):
    """BLAKE-256 with 8 rounds, salt zero."""
    n = len(message)
    data = bytearray(message) + b"\x80" + bytes(-(n + 9) % 64)
    data[-1] |= 1  # the bit that marks a 256-bit digest
    data += (8 * n).to_bytes(8, "big")
    h = SHA256_IV
    for off in range(0, len(data), 64):
        t = min(8 * n, 8 * (off + 64)) if off < n else 0
        h = _blake256_compress(h, data[off:off + 64], t)
    return struct.pack(">8I", *h)


# ---- block header of the mining dialect ----

def sha256d(data):
    return hashlib.sha256(hashlib.sha256(data).digest()).digest()


def header_bytes(version, prevhash, root, ntime, nbits, nonce):
    """The 80-byte header: the pool's hex words as numbers, its prevhash word by word, the root as is."""
    prev = bytes.fromhex(prevhash)
    prev = b"".join(prev[i:i + 4][::-1] for i in range(0, 32, 4))
    return (struct.pack("<I", int(version, 16)) + prev + root + struct.pack("<I", int(ntime, 16))
            + struct.pack("<I", int(nbits, 16)) + struct.pack("<I", int(nonce, 16)))


def sha256_once(data):
    return hashlib.sha256(data).digest()


def sha3d(data):
    return hashlib.sha3_256(hashlib.sha3_256(data).digest()).digest()


def as_number(digest):
    """A digest as the 256-bit number a target is compared with: its first 32 bytes, least significant first."""
    return int.from_bytes(digest[:32], "little")


def word_swapped(digest):
    return b"".join(digest[i:i + 4][::-1] for i in range(0, len(digest), 4))


class Algorithm:
    """How a pool of one algorithm judges a share: the coinbase's first hash, the header's hash as the
    number compared, the target multiplier (the target is DIFF1 x multiplier / difficulty) and the
    difficulty the pool starts with."""

    def __init__(self, coinbase, value, multiplier=1, difficulty=2.0 ** -28):
        self.coinbase, self.value, self.multiplier, self.difficulty = coinbase, value, multiplier, difficulty


# The starting difficulties let about one nonce in 16 meet the target, except where the miner checks a
# board's result itself ("tribus", "blake2b-glt", "blake2b-tnet"): it drops a hash that lacks 16 leading
# zero bits before it reaches the pool, so there the target stays below 2^240 (one nonce in 65536).
ALGORITHMS = {
    "sha256": Algorithm(sha256d, lambda h: as_number(sha256d(h))),
    "sha256t": Algorithm(sha256d, lambda h: as_number(word_swapped(sha256_once(sha256d(h))))),
    "sha256csm": Algorithm(sha256d, lambda h: as_number(sha256d(h + bytes(32)))),
    "blake2s": Algorithm(sha256d, lambda h: as_number(hashlib.blake2s(h).digest())),
    "blake2b-glt": Algorithm(sha256d, lambda h: as_number(hashlib.blake2b(h).digest()), difficulty=2.0 ** -16),
    "blake2b-tnet": Algorithm(sha256d, lambda h: as_number(hashlib.blake2b(h, digest_size=32).digest()),
                              difficulty=2.0 ** -16),
    "blakecoin": Algorithm(sha256_once, lambda h: as_number(blake256r8(h))),
    "keccak": Algorithm(sha256_once, lambda h: as_number(keccak256(h)), 128, 2.0 ** -21),
    "keccakc": Algorithm(sha256d, lambda h: as_number(keccak256(h)), 256, 2.0 ** -20),
    "sha3d": Algorithm(sha3d, lambda h: as_number(sha3d(h))),
    "tribus": Algorithm(sha256d, lambda h: as_number(echo512(keccak512(jh512(h)))), difficulty=2.0 ** -16),
    "k12": Algorithm(None, None),  # the login dialect: the blob's KangarooTwelve, judged on its own
}


def merkle_root(job, extranonce1, extranonce2, coinbase_hash=sha256d):
    coinbase = bytes.fromhex(job["coinb1"] + extranonce1 + extranonce2 + job["coinb2"])
    root = coinbase_hash(coinbase)
    for branch in job["branches"]:
        root = sha256d(root + bytes.fromhex(branch))
    return root


def share_target(difficulty, multiplier):
    """The largest hash number a share may have: DIFF1 x multiplier / difficulty, every number for 0."""
    if difficulty <= 0:
        return (1 << 256) - 1
    return min((1 << 256) - 1, int(Fraction(DIFF1 * multiplier) / Fraction(difficulty)))


VECTORS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "vectors")


def known_answers(name, fn, count):
    """The first `count` whole-byte messages of function `fn` in a known-answer file: (message, digest)."""
    path = os.path.join(VECTORS, name)
    found = []
    with (gzip.open(path + ".gz", "rt") if os.path.exists(path + ".gz") else open(path)) as f:
        for line in f:
            v = json.loads(line)
            if v["fn"] == fn and v["bits"] % 8 == 0:
                found.append((bytes.fromhex(v["msg"])[:v["bits"] // 8], bytes.fromhex(v["md"])))
                if len(found) == count:
                    break
    assert len(found) == count, (name, fn)
    return found


def selftest():
    genesis = header_bytes("00000001", "00" * 32,
                           bytes.fromhex("4a5e1e4baab89f3a32518a88c31bc87f618f76673e2cc77ab2127b7afdeda33b")[::-1],
                           "495fab29", "1d00ffff", "7c2bac1d")
    assert sha256d(genesis)[::-1].hex() == "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f"
    assert k12(b"").hex() == "1ac2d450fc3b4205d19da7bfca1b37513c0803577ac7167f06fe2ce1f0ef39e5"
    assert k12(b"\x00").hex() == "2bda92450e8b147f8a7cb629e784a058efca7cf7d8218e02d345dfaa65244a1f"
    ptn = bytes(i % 251 for i in range(17))
    assert k12(ptn).hex() == "6bf75fa2239198db4772e36478f8e19b0f371205f6a9a93a273f51df37122888"
    # Published answers: every fourth of the first messages, and the longest taken (past one block).
    for name, fn, function, count in (("kat-jh.jsonl", "jh512", jh512, 12), ("kat-echo.jsonl", "echo512", echo512, 20),
                                      ("kat-keccak.jsonl", "keccak512", keccak512, 12),
                                      ("kat-keccak.jsonl", "keccak256", keccak256, 20),
                                      ("blake256r8.jsonl", "blake256r8", blake256r8, 20),
                                      ("sha3d.jsonl", "sha3d", sha3d, 4)):
        answers = known_answers(name, fn, count)
        for message, digest in answers[::4] + answers[-1:]:
            assert function(message) == digest, (fn, message.hex())
    # 80-byte headers: their digests, and the whole "tribus" chain with a nonce in place.
    with open(os.path.join(VECTORS, "midstates.jsonl")) as f:
        headers = [json.loads(line) for line in f]
    for v in headers[:3]:
        header = bytes.fromhex(v["header"])
        assert blake256r8(header).hex() == v["digest"]["blake256r8"]
        assert jh512(header).hex() == v["digest"]["jh512"]
        assert hashlib.blake2s(header).hexdigest() == v["digest"]["blake2s"]
    header = bytearray.fromhex(headers[2]["header"])
    header[76:80] = struct.pack("<I", 0x12345678)
    assert ALGORITHMS["tribus"].value(bytes(header)).to_bytes(32, "little").hex() == \
        "a4ef2f1f1116372eed4beb0280a01adb66b0f24059e05dadd99491127b811974"
    with open(os.path.join(VECTORS, "keccak256hash80.jsonl")) as f:
        v = json.loads(f.readline())
    assert keccak256(bytes.fromhex(v["msg"])).hex() == v["md"]
    # Targets: a "keccak" share at difficulty 128 meets what a "sha256" one meets at 1.
    assert share_target(1.0, 1) == DIFF1 == share_target(128.0, 128) and share_target(0, 1) == (1 << 256) - 1
    print("selftest ok")


# ---- pools ----

class Pool:
    def __init__(self, index, dialect, algorithm):
        self.index = index
        self.dialect = dialect
        self.algorithm = algorithm
        self.lock = threading.Lock()
        self.transcript = bytearray()
        self.accepts = []          # monotonic times of accepted connections
        self.clients = []
        self.jobs = {}
        self.seen = set()
        self.verdicts = []         # (share id, code or 0)
        self.job_counter = 0
        self.sessions = 0
        self.settings = {
            "extranonce1": "f000000d", "extranonce2_size": 4,
            "difficulty": ALGORITHMS[algorithm].difficulty,  # None: never set, the dialect's 1 holds
            "target": "0000000000000010",       # login dialect: threshold 2^60, one in 16
            "auth": "ok",                        # "ok", "refuse" (false), "error" (code 24)
            "users": None,                       # names allowed, None: any
            "subscribe": "ok",                   # "ok", "notify_first", "error", "garbage"
            "close_on_connect": False,
            "mute": False,                       # reads and records, never answers
            "hold": False,                       # judges and tallies, keeps every line it writes until
                                                 # "release" (a stalled link that comes back)
            "deaf": False,                       # stops reading: the client's writes back up
            "auto_job": True,                    # difficulty and a job right after authorisation
            "ping": "pong",                      # "pong" or "error"
            "after_auth": [],                    # raw pieces written after each authorisation (and its job)
            "kick": False,                       # closes each connection right after authorising it;
                                                 # a number: only that many more connections
            "per_session": False,                # each connection: job ids start over, own extranonce1
            "refuse_shares": False,              # mining dialect: every share, good or not, is refused
                                                 # (23), as a pool that counts at another difficulty
        }

    def setting(self, key):
        with self.lock:
            return self.settings[key]

    def extranonce1(self, client=None):
        """The client's own extranonce1 (per-session mode), else the pool's; the newest client's without one."""
        if client is None and self.clients:
            client = self.clients[-1]
        return client.extranonce1 if client is not None and client.extranonce1 else self.settings["extranonce1"]

    def begin_session(self, client):
        """Per-session mode: the connection gets the next extranonce1 and the job ids start over."""
        if self.settings["per_session"]:
            self.sessions += 1
            client.extranonce1 = "a%07x" % self.sessions
            self.job_counter = 0
            self.jobs.clear()
            self.seen.clear()

    # jobs
    def new_job(self, clean=True):
        with self.lock:
            self.job_counter += 1
            job_id = "%x" % (0x1000 + self.job_counter)
            if clean:
                self.jobs.clear()
            if self.dialect == "login":
                blob = os.urandom(76).hex()
                job = {"job_id": job_id, "blob": blob, "target": self.settings["target"]}
            else:
                job = {"job_id": job_id, "prevhash": os.urandom(32).hex(), "coinb1": os.urandom(40).hex(),
                       "coinb2": os.urandom(30).hex(), "branches": [os.urandom(32).hex() for _ in range(2)],
                       "version": "20000000", "nbits": "1d00ffff", "ntime": "%08x" % int(time.time()),
                       "difficulty": 1 if self.settings["difficulty"] is None else self.settings["difficulty"]}
            self.jobs[job_id] = job
            return job

    def notify_text(self, job, clean=True):
        if self.dialect == "login":
            return json.dumps({"jsonrpc": "2.0", "method": "job",
                               "params": {k: job[k] for k in ("blob", "job_id", "target")}})
        return json.dumps({"id": None, "method": "mining.notify",
                           "params": [job["job_id"], job["prevhash"], job["coinb1"], job["coinb2"],
                                      job["branches"], job["version"], job["nbits"], job["ntime"], clean]})

    # share judgement
    def share_value(self, job, extranonce2="", ntime="", nonce="", client=None):
        """The hash of a share as the number compared with the target, and the hash."""
        if self.dialect == "login":
            blob = bytearray(bytes.fromhex(job["blob"]))
            blob[39:47] = bytes.fromhex(nonce)
            h = k12(bytes(blob))
            return int.from_bytes(h[24:32], "little"), h
        kind = ALGORITHMS[self.algorithm]
        root = merkle_root(job, self.extranonce1(client), extranonce2, kind.coinbase)
        value = kind.value(header_bytes(job["version"], job["prevhash"], root, ntime, job["nbits"], nonce))
        return value, value.to_bytes(32, "little")

    def meets(self, job, value):
        if self.dialect == "login":
            # An 8-byte target is the threshold itself; a 4-byte one is its high half.
            t = bytes.fromhex(job["target"])
            return value < (int.from_bytes(t, "little") << (0 if len(t) == 8 else 32))
        return value <= share_target(job["difficulty"], ALGORITHMS[self.algorithm].multiplier)

    def solve(self, job_id, extranonce2="", ntime="", meet=True):
        job = self.jobs.get(job_id)
        if job is None:
            return {"error": "no such job"}
        deadline = time.monotonic() + 20  # the slow hashes take milliseconds a nonce
        for _ in range(100000):
            if time.monotonic() > deadline:
                break
            if self.dialect == "login":
                nonce = os.urandom(8).hex()
            else:
                nonce = "%08x" % random.getrandbits(32)
            value, h = self.share_value(job, extranonce2, ntime, nonce)
            if self.meets(job, value) == meet:
                return {"nonce": nonce, "result": h.hex(), "nonce_value": int(nonce, 16)}
        return {"error": "no nonce found"}

    def judge_mining(self, client, params):
        if not client.subscribed:
            return 25
        if len(params) < 5 or not all(isinstance(p, str) for p in params[:5]):
            return 20
        worker, job_id, extranonce2, ntime, nonce = params[:5]
        if worker not in client.workers:
            return 24
        job = self.jobs.get(job_id)
        if job is None:
            return 21
        try:
            if len(bytes.fromhex(extranonce2)) != self.settings["extranonce2_size"] or len(ntime) != 8 \
                    or len(nonce) != 8:
                return 20
            int(ntime, 16), int(nonce, 16)
        except ValueError:
            return 20
        key = (job_id, extranonce2, ntime, nonce)
        if key in self.seen:
            return 22
        self.seen.add(key)
        value, _ = self.share_value(job, extranonce2, ntime, nonce, client)
        return 0 if self.meets(job, value) else 23

    def judge_login(self, client, params):
        if not isinstance(params, dict) or client.session is None:
            return 24
        if params.get("id") != client.session:
            return 24
        job = self.jobs.get(params.get("job_id"))
        if job is None:
            return 21
        nonce, result = params.get("nonce", ""), params.get("result", "")
        try:
            if len(bytes.fromhex(nonce)) != 8 or len(bytes.fromhex(result)) != 32:
                return 20
        except (ValueError, TypeError):
            return 20
        key = (job["job_id"], nonce)
        if key in self.seen:
            return 22
        self.seen.add(key)
        value, h = self.share_value(job, nonce=nonce)
        if h.hex() != result.lower():
            return 20
        return 0 if self.meets(job, value) else 23


class Client:
    def __init__(self, sock, pool):
        self.sock = sock
        self.pool = pool
        self.wlock = threading.Lock()
        self.held = []  # lines written while the pool holds, in order
        self.subscribed = False
        self.workers = set()
        self.session = None
        self.extranonce1 = None

    def write(self, text):
        data = text.encode("latin-1") if isinstance(text, str) else text
        with self.wlock:
            if self.pool.setting("hold"):
                self.held.append(data)
                return
            self.send(data)

    def send(self, data):
        try:
            self.sock.sendall(data)
        except OSError:
            pass

    def release(self):
        """Writes what was held, in order; the number of pieces."""
        with self.wlock:
            held, self.held = self.held, []
            for data in held:
                self.send(data)
        return len(held)

    def line(self, obj):
        self.write(json.dumps(obj) + "\n")


def after_auth(pool, client):
    """The scripted faults that follow an authorisation: the raw pieces, then the kick."""
    for piece in pool.setting("after_auth"):
        client.write(piece)
    with pool.lock:
        kick = pool.settings["kick"]
        if kick is not True and kick:
            pool.settings["kick"] = kick - 1
    if kick:
        try:
            client.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def handle_mining(pool, client, msg):
    method, params, mid = msg.get("method"), msg.get("params") or [], msg.get("id")
    if method == "mining.subscribe":
        mode = pool.setting("subscribe")
        if mode == "notify_first":
            client.write(pool.notify_text(pool.new_job()) + "\n")
        elif mode == "error":
            client.line({"id": mid, "result": None, "error": [20, "Subscribe refused", None]})
            return
        elif mode == "garbage":
            client.write("this is no json\n")
            return
        client.subscribed = True
        with pool.lock:
            extranonce1 = pool.extranonce1(client)
        client.line({"id": mid, "error": None,
                     "result": [[["mining.set_difficulty", "d1"], ["mining.notify", "n1"]],
                                extranonce1, pool.setting("extranonce2_size")]})
    elif method == "mining.authorize":
        auth, users = pool.setting("auth"), pool.setting("users")
        name = params[0] if params else ""
        if auth == "error" or (users is not None and name not in users):
            client.line({"id": mid, "result": None, "error": [24, ERRORS[24], None]})
        elif auth == "refuse":
            client.line({"id": mid, "result": False, "error": None})
        else:
            client.workers.add(name)
            client.line({"id": mid, "result": True, "error": None})
            if pool.setting("auto_job"):
                if pool.setting("difficulty") is not None:
                    client.line({"id": None, "method": "mining.set_difficulty",
                                 "params": [pool.setting("difficulty")]})
                client.write(pool.notify_text(pool.new_job()) + "\n")
            after_auth(pool, client)
    elif method == "mining.submit":
        with pool.lock:
            code = pool.judge_mining(client, params) or (23 if pool.settings["refuse_shares"] else 0)
            pool.verdicts.append((mid, code))
        if code:
            client.line({"id": mid, "result": None, "error": [code, ERRORS[code], None]})
        else:
            client.line({"id": mid, "result": True, "error": None})
    elif method == "mining.ping":
        if pool.setting("ping") == "pong":
            client.line({"id": mid, "result": "pong", "error": None})
        else:
            client.line({"id": mid, "result": None, "error": [20, "Method not found", None]})
    else:
        client.line({"id": mid, "result": None, "error": [20, "Method not found", None]})


def handle_login(pool, client, msg):
    method, params, mid = msg.get("method"), msg.get("params"), msg.get("id")
    if method == "login":
        name = params.get("login", "") if isinstance(params, dict) else ""
        users = pool.setting("users")
        if pool.setting("auth") != "ok" or (users is not None and name not in users):
            client.line({"id": mid, "jsonrpc": "2.0", "result": None,
                         "error": {"code": 24, "message": ERRORS[24]}})
            return
        client.session = "s%06d" % random.getrandbits(20)
        result = {"id": client.session, "status": "OK"}
        if pool.setting("auto_job"):
            job = pool.new_job()
            result["job"] = {k: job[k] for k in ("blob", "job_id", "target")}
        client.line({"id": mid, "jsonrpc": "2.0", "error": None, "result": result})
        after_auth(pool, client)
    elif method == "submit":
        with pool.lock:
            code = pool.judge_login(client, params)
            pool.verdicts.append((mid, code))
        if code:
            client.line({"id": mid, "jsonrpc": "2.0", "result": None,
                         "error": {"code": code, "message": ERRORS[code]}})
        else:
            client.line({"id": mid, "jsonrpc": "2.0", "error": None, "result": {"status": "OK"}})
    elif method == "keepalived":
        client.line({"id": mid, "jsonrpc": "2.0", "error": None, "result": {"status": "KEEPALIVED"}})
    else:
        client.line({"id": mid, "jsonrpc": "2.0", "result": None,
                     "error": {"code": 20, "message": "Unknown method"}})


def serve_client(pool, sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client = Client(sock, pool)
    with pool.lock:
        pool.accepts.append(time.monotonic())
        pool.begin_session(client)
        pool.clients.append(client)
        close_now = pool.settings["close_on_connect"]
    if close_now:
        sock.close()
        return
    pending = b""
    try:
        while True:
            while pool.setting("deaf"):
                time.sleep(0.05)
            data = sock.recv(65536)
            if not data:
                break
            with pool.lock:
                pool.transcript += data
            pending += data
            while b"\n" in pending:
                raw, pending = pending.split(b"\n", 1)
                if not raw.strip() or pool.setting("mute"):
                    continue
                try:
                    msg = json.loads(raw.decode("utf-8"))
                except ValueError:
                    client.line({"id": None, "result": None, "error": [20, "Parse error", None]})
                    continue
                if not isinstance(msg, dict):
                    continue
                (handle_login if pool.dialect == "login" else handle_mining)(pool, client, msg)
    except OSError:
        pass
    finally:
        with pool.lock:
            if client in pool.clients:
                pool.clients.remove(client)
        try:
            sock.close()
        except OSError:
            pass


def listen(pool):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # a deaf pool fills up soon
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def accept_loop():
        while True:
            sock, _ = server.accept()
            threading.Thread(target=serve_client, args=(pool, sock), daemon=True).start()
    threading.Thread(target=accept_loop, daemon=True).start()
    return server.getsockname()[1]


# ---- control ----

def control(pools, command, body):
    pool = pools[int(body.get("pool", 0))]
    if command == "set":
        with pool.lock:
            for key, value in body.items():
                if key != "pool":
                    pool.settings[key] = value
        return {"ok": True}
    if command == "notify":
        job = pool.new_job(body.get("clean", True))
        text = pool.notify_text(job, body.get("clean", True)) + "\n"
        with pool.lock:
            clients = list(pool.clients)
        for c in clients:
            c.write(text)
        return {"job_id": job["job_id"]}
    if command == "send":
        # Raw pieces to the newest client, each written on its own (split and coalesced lines).
        with pool.lock:
            clients = list(pool.clients)
        if not clients:
            return {"error": "no client"}
        for piece in body.get("pieces", []):
            clients[-1].write(piece)
            time.sleep(body.get("gap_ms", 0) / 1000.0)
        return {"ok": True}
    if command == "close":
        with pool.lock:
            clients = list(pool.clients)
        for c in clients:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return {"closed": len(clients)}
    if command == "release":
        # The pool stops holding and writes every client what it held, in order.
        with pool.lock:
            pool.settings["hold"] = False
            clients = list(pool.clients)
        return {"released": sum(c.release() for c in clients)}
    if command == "tally":
        # The verdicts counted, without the transcript: all, accepted (code 0), rejected.
        with pool.lock:
            accepted = sum(1 for _, code in pool.verdicts if code == 0)
            return {"verdicts": len(pool.verdicts), "accepted": accepted,
                    "rejected": len(pool.verdicts) - accepted}
    if command == "forget":
        with pool.lock:
            pool.jobs.pop(body.get("job_id"), None)
        return {"ok": True}
    if command == "solve":
        with pool.lock:
            return pool.solve(body.get("job_id"), body.get("extranonce2", ""), body.get("ntime", ""),
                              body.get("meet", True))
    if command == "state":
        with pool.lock:
            return {"transcript": pool.transcript.decode("latin-1"), "accepts": pool.accepts,
                    "clients": len(pool.clients), "verdicts": pool.verdicts,
                    "jobs": sorted(pool.jobs), "now": time.monotonic()}
    if command == "reset":
        with pool.lock:
            pool.transcript = bytearray()
            pool.accepts = []
            pool.verdicts = []
        return {"ok": True}
    return {"error": "unknown command"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pool", action="append", default=[], help="DIALECT:ALGORITHM, e.g. mining:sha256")
    parser.add_argument("--selftest", action="store_true", help="check the hashing against known values")
    args = parser.parse_args()
    if args.selftest:
        selftest()
        return
    pools = []
    for i, spec in enumerate(args.pool or ["mining:sha256"]):
        dialect, _, algorithm = spec.partition(":")
        algorithm = algorithm or "sha256"
        if dialect not in ("mining", "login") or algorithm not in ALGORITHMS \
                or (dialect == "login") != (algorithm == "k12"):
            parser.error("no pool for %s; known: mining:%s, login:k12" %
                         (spec, ", mining:".join(a for a in sorted(ALGORITHMS) if a != "k12")))
        pools.append(Pool(i, dialect, algorithm))
    ports = [listen(p) for p in pools]

    class Control(BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers.get("Content-Length", 0))
            body = json.loads(self.rfile.read(length) or b"{}")
            reply = json.dumps(control(pools, self.path.strip("/"), body)).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Control)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    print(json.dumps({"control": httpd.server_address[1], "pools": ports}), flush=True)
    sys.stdin.read()  # ends with the test that started it
    os._exit(0)


if __name__ == "__main__":
    main()
