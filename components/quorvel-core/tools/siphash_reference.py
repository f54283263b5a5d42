#!/usr/bin/env python3
"""An independent SipHash written from the paper, used to make the SipHash-1-3 constants in
tests/siphash_test.cpp. With zero keys it is checked against CPython's own SipHash-1-3 (the hash of
bytes when PYTHONHASHSEED=0, Python 3.11 or later), so run it as:

    PYTHONHASHSEED=0 python3 components/quorvel-core/tools/siphash_reference.py
"""
import struct
import sys

MASK = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash(c, d, key, msg):
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:], "little")
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261,
         k1 ^ 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & MASK; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & MASK; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & MASK; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & MASK; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    n = len(msg)
    whole = n // 8 * 8
    words = [int.from_bytes(msg[i:i + 8], "little") for i in range(0, whole, 8)]
    words.append(int.from_bytes(msg[whole:] + bytes(8 - (n - whole)), "little") | ((n & 0xFF) << 56))
    for m in words:
        v[3] ^= m
        for _ in range(c):
            sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def main():
    zero = bytes(16)
    seeded = sys.hash_info.algorithm == "siphash13" and hash(b"x") % (1 << 64) == siphash(
        1, 3, zero, b"x")
    if seeded:
        for probe in (b"a", b"12345678", bytes(range(63))):
            assert hash(probe) % (1 << 64) == siphash(1, 3, zero, probe), probe
        print("# agrees with CPython's SipHash-1-3")
    else:
        print("# not checked against CPython (set PYTHONHASHSEED=0 on Python 3.11+)")

    key = bytes(range(16))
    print("SipHash-2-4, key 00..0f, message 00 01 ..:")
    for n in list(range(16)) + [63]:
        print(n, " ".join("%02x" % b for b in siphash(2, 4, key, bytes(range(n))).to_bytes(8, "little")))
    print("SipHash-1-3, key 00..0f, message 00 01 ..:")
    for n in (0, 1, 7, 8, 9, 15, 16, 63):
        print(n, "0x%016x" % siphash(1, 3, key, bytes(range(n))))
    print("fingerprints:")
    for text in ("", "hello", "Zo\u00eb \u2014 caf\u00e9", "12345678"):
        print(repr(text), "%016x" % siphash(1, 3, zero, text.encode() + b"\xff"))
    print("migration checksums:")
    for name, version, sql in (("initial", 1, "CREATE TABLE t (x INTEGER);\n"),
                               ("project_colours", 6, "UPDATE projects SET colour = 0;\r\n")):
        data = name.encode() + b"\xff" + struct.pack("<I", version) + sql.encode() + b"\xff"
        print(name, version, siphash(1, 3, zero, data))


if __name__ == "__main__":
    main()
