#!/usr/bin/env python3
"""Writes quorvel.ico: six PNG images (16, 24, 32, 48, 64 and 256 px, 32-bit RGBA) of the
tray icon, a teal disc with a white clock hand. Needs only the standard library."""
import math
import struct
import sys
import zlib


def png(size):
    rows = []
    c = (size - 1) / 2.0
    r = size / 2.0
    for y in range(size):
        row = bytearray([0])  # filter: none
        for x in range(size):
            # 4x4 samples per pixel for smooth edges
            disc = hand = 0
            for sy in range(4):
                for sx in range(4):
                    px = x + (sx + 0.5) / 4 - 0.5 - c
                    py = y + (sy + 0.5) / 4 - 0.5 - c
                    d = math.hypot(px, py)
                    if d <= r - 0.5:
                        disc += 1
                        w = max(1.0, size / 12.0)
                        # hands: up to twelve o'clock and to three o'clock
                        if (abs(px) <= w / 2 and -r * 0.62 <= py <= w / 2) or (
                            abs(py) <= w / 2 and -w / 2 <= px <= r * 0.45
                        ):
                            hand += 1
            a = disc / 16.0
            h = hand / max(disc, 1)
            teal = (0x0F, 0x76, 0x6E)
            rgb = [round(teal[i] * (1 - h) + 255 * h) for i in range(3)]
            row += bytes(rgb + [round(255 * a)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1] if len(sys.argv) > 1 else "quorvel.ico", "wb") as f:
        f.write(ico([16, 24, 32, 48, 64, 256]))
