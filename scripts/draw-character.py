#!/usr/bin/env python3
"""Draws the little character of the mood cards and sliders into a PNG (no libraries needed).

The figure stands in a square picture: a round head and a rounded body whose lower part is
cut by the picture's bottom edge, in soft colours so that desaturation and fading show.
Usage: draw-character.py OUT.png [SIZE]
"""
import math
import struct
import sys
import zlib

SIZE = int(sys.argv[2]) if len(sys.argv) > 2 else 192
SS = 4  # supersampling per axis


def inside(u, v):
    """Colour (r, g, b) of the figure at unit coordinates (u right, v down), or None."""
    # Hair: a cap over the head.
    hx, hy, hr = 0.5, 0.34, 0.2
    d_head = math.hypot(u - hx, v - hy)
    # Eyes and cheeks on the face.
    for ex in (0.43, 0.57):
        if math.hypot(u - ex, v - 0.365) < 0.02:
            return (60, 52, 64)
    for cx in (0.39, 0.61):
        if math.hypot(u - cx, v - 0.415) < 0.03 and d_head < hr:
            return (246, 160, 160)
    if d_head < hr:
        if v < hy - 0.02 and d_head > hr - 0.07 or v < 0.27:
            return (92, 72, 120)
        return (252, 221, 196)
    # Neck.
    if abs(u - 0.5) < 0.05 and hy + hr - 0.02 < v < 0.6:
        return (240, 205, 180)
    # Body: a rounded shape widening downwards, cut by the bottom edge.
    if v >= 0.58:
        t = (v - 0.58) / 0.42
        half = 0.17 + 0.17 * math.sqrt(min(t * 1.8, 1.0))
        if abs(u - 0.5) < half:
            # A light collar band, then the jacket.
            if v < 0.62 and abs(u - 0.5) < 0.1:
                return (255, 248, 236)
            return (72, 150, 214)
    return None


def main():
    out = sys.argv[1]
    rows = []
    n = SIZE * SS
    for y in range(SIZE):
        row = bytearray([0])
        for x in range(SIZE):
            r = g = b = a = 0
            for sy in range(SS):
                for sx in range(SS):
                    c = inside((x * SS + sx + 0.5) / n, (y * SS + sy + 0.5) / n)
                    if c:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                row += bytes((r // a, g // a, b // a, a * 255 // (SS * SS)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)) +
           chunk(b"IDAT", raw) + chunk(b"IEND", b""))
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
