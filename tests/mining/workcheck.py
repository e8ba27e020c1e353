#!/usr/bin/python3
"""Independent check of the work builder: computes coinbase, merkle root and block header of a pool job.

Reads one job per line from standard input, fields separated by blanks:
    algo coinbase1 extranonce1 extranonce2 coinbase2 prevhash version nbits ntime [branch ...]
("-" stands for an empty field). Writes one line per job: coinbase merkleroot header (lower-case hex).
Written from the pool protocol and block format alone, with hashlib; it shares nothing with the C++ code.
"""
import hashlib
import sys


def sha256(data):
    return hashlib.sha256(data).digest()


def sha256d(data):
    return sha256(sha256(data))


def sha3d(data):
    return hashlib.sha3_256(hashlib.sha3_256(data).digest()).digest()


def swap_words(data):
    return b"".join(data[i:i + 4][::-1] for i in range(0, len(data), 4))


def coinbase_hash(algo, coinbase):
    if algo in ("keccak", "blakecoin", "groestl"):
        return sha256(coinbase)
    if algo == "sha3d":
        return sha3d(coinbase)
    return sha256d(coinbase)


def check(fields):
    def h(text):
        return bytes.fromhex("" if text == "-" else text)

    algo, cb1, en1, en2, cb2, prevhash, version, nbits, ntime = fields[:9]
    branches = fields[9:]
    coinbase = h(cb1) + h(en1) + h(en2) + h(cb2)
    root = coinbase_hash(algo, coinbase)
    for branch in branches:
        root = sha256d(root + h(branch))
    merkle = swap_words(root)
    header = h(version) + h(prevhash) + merkle + h(ntime) + h(nbits) + bytes(4)
    if algo in ("blakecoin", "skein2"):
        header = swap_words(header)
    return " ".join((coinbase.hex(), merkle.hex(), header.hex()))


def main():
    for line in sys.stdin:
        fields = line.split()
        if fields:
            print(check(fields))


if __name__ == "__main__":
    main()
