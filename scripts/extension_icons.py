#!/usr/bin/env python3
"""Draws the Embrix extension's icon at the sizes browsers ask for, into
extension/icons/: a teal rounded square holding a white tunnel arch with a
dot of light at its far end. Standard library only, so it runs anywhere."""
import math
import os
import struct
import sys
import zlib

TEAL = (11, 122, 117)
WHITE = (255, 255, 255)
GOLD = (255, 196, 61)


def coverage(x, y):
    """Colour and opacity of one point of the unit square, (0,0) top left."""
    # Rounded square.
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return None
    # The arch: a thick half ring standing on a base line.
    ax, ay = 0.5, 0.68
    d = math.hypot(x - ax, y - ay)
    if y <= ay and 0.20 <= d <= 0.33:
        return WHITE
    if ay < y <= 0.80 and (0.17 <= x <= 0.30 or 0.70 <= x <= 0.83):
        return WHITE
    if math.hypot(x - ax, y - 0.60) <= 0.085:
        return GOLD
    return TEAL


def draw(size, samples=4):
    rows = []
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = coverage((px + (sx + 0.5) / samples) / size,
                                 (py + (sy + 0.5) / samples) / size)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            n = acc[3]
            if n:
                row += bytes([acc[0] // n, acc[1] // n, acc[2] // n,
                              255 * n // (samples * samples)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return png(size, b"".join(rows))


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "extension", "icons")
    os.makedirs(out, exist_ok=True)
    for size in (16, 32, 48, 128):
        with open(os.path.join(out, "icon-%d.png" % size), "wb") as f:
            f.write(draw(size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
