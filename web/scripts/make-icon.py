#!/usr/bin/env python3
"""Draws the application icon (public/nimbrel-icon.png): a green rounded square with a white
gateway mark, anti-aliased by supersampling. Run again only to change the artwork."""
import math, struct, sys, zlib

N, S = 256, 4  # output size, samples per axis


def inside(x, y):
    # rounded square background
    r, m = 56, 8
    cx = min(max(x, m + r), N - m - r)
    cy = min(max(y, m + r), N - m - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r or x < m or y < m or x > N - m or y > N - m:
        return None
    # white mark: a ring (the gateway) with three spokes towards the devices
    d = math.hypot(x - 128, y - 120)
    if 34 <= d <= 50:
        return 'mark'
    for ang in (90, 210, 330):
        a = math.radians(ang)
        ex, ey = 128 + 92 * math.cos(a), 120 + 92 * math.sin(a)
        px, py = x - 128, y - 120
        vx, vy = ex - 128, ey - 120
        t = max(0.0, min(1.0, (px * vx + py * vy) / (vx * vx + vy * vy)))
        if d > 50 and math.hypot(px - t * vx, py - t * vy) <= 8:
            return 'mark'
        if math.hypot(x - ex, y - ey) <= 16:
            return 'mark'
    return 'bg'


def colour(x, y):
    t = (x + y) / (2 * N)
    return (int(38 + 20 * t), int(160 - 50 * t), int(110 - 20 * t))


rows = []
for j in range(N):
    row = bytearray([0])
    for i in range(N):
        acc = [0, 0, 0, 0]
        for sj in range(S):
            for si in range(S):
                x, y = i + (si + 0.5) / S, j + (sj + 0.5) / S
                kind = inside(x, y)
                if kind is None:
                    continue
                c = (255, 255, 255) if kind == 'mark' else colour(x, y)
                acc[0] += c[0]; acc[1] += c[1]; acc[2] += c[2]; acc[3] += 1
        n = acc[3]
        if n:
            row += bytes([acc[0] // n, acc[1] // n, acc[2] // n, 255 * n // (S * S)])
        else:
            row += bytes(4)
    rows.append(bytes(row))


def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)


png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', N, N, 8, 6, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
open(sys.argv[1] if len(sys.argv) > 1 else 'public/nimbrel-icon.png', 'wb').write(png)
