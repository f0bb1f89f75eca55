#!/usr/bin/env python3
"""Independent computation of the desktop utilities' hashes and downscale, printed as
name=value lines for desktop_utils_test.cpp. Inputs are made by the same rule on both
sides: byte i of a pattern of seed s is (i * 131 + s * 7 + (i >> 5)) & 0xFF."""
import math
import struct

M = (1 << 64) - 1
P = 0x100000001B3
G = 0x9E3779B97F4A7C15


def pattern(n, seed):
    return bytes(((i * 131 + seed * 7 + (i >> 5)) & 0xFF) for i in range(n))


def rotl(v, r):
    return ((v << r) | (v >> (64 - r))) & M


def frame_hash(b):
    a, bb, c, d = 0xCBF29CE484222325, 0x84222325CBF29CE4, 0x517CC1B727220A95, 0x27220A95517CC1B7
    blocks = len(b) // 32
    for k in range(blocks):
        w = struct.unpack_from("<4Q", b, 32 * k)
        a = ((a ^ w[0]) * P) & M
        bb = ((bb ^ w[1]) * G) & M
        c = ((c ^ w[2]) * P) & M
        d = ((d ^ w[3]) * G) & M
    h = rotl(bb, 17) ^ rotl(a, 5) ^ rotl(c, 31) ^ rotl(d, 47)
    pos = blocks * 32
    while len(b) - pos >= 8:
        h = ((h ^ struct.unpack_from("<Q", b, pos)[0]) * P) & M
        pos += 8
    while pos < len(b):
        h = ((h ^ b[pos]) * P) & M
        pos += 1
    return h ^ len(b)


def side(v, scale):
    r = math.floor(v * scale + 0.5)
    r &= ~1
    return max(r, 160)


def downscale(w, h, px, target):
    scale = target / min(w, h)
    nw, nh = side(w, scale), side(h, scale)
    out = bytearray(nw * nh * 4)
    for y in range(nh):
        sy = min(y * h // nh, h - 1)
        sy1 = min(sy + 1, h - 1)
        for x in range(nw):
            sx = min(x * w // nw, w - 1)
            sx1 = min(sx + 1, w - 1)
            o = (y * nw + x) * 4
            for ch in range(3):
                s = (px[(sy * w + sx) * 4 + ch] + px[(sy1 * w + sx) * 4 + ch] +
                     px[(sy * w + sx1) * 4 + ch] + px[(sy1 * w + sx1) * 4 + ch] + 2)
                out[o + ch] = s // 4
            out[o + 3] = 255
    return nw, nh, bytes(out)


def topology(monitors):
    h = 0xCBF29CE484222325
    if monitors:
        h ^= len(monitors)
    for (ident, w, hh, x, y, attr, f1, f2) in monitors:
        for v in (ident, (w << 32) | hh, ((x & 0xFFFFFFFF) << 32) | (y & 0xFFFFFFFF),
                  (attr & 0xFFFFFFFF) | (f1 << 16) | (f2 << 17)):
            h = ((h ^ v) * P) & M
    return 1 if h <= 1 else h


for n in (0, 1, 7, 8, 31, 32, 37, 63, 64, 100, 1000, 4109):
    print(f"hash_{n}={frame_hash(pattern(n, 3))}")

for (w, h, t) in ((400, 300, 200), (333, 500, 170), (1000, 200, 100)):
    nw, nh, px = downscale(w, h, pattern(w * h * 4, 5), t)
    print(f"down_{w}x{h}_{t}={nw}x{nh}:{frame_hash(px)}")

print("topo_a=%d" % topology([(0x1234, 1920, 1080, 0, 0, 0, 1, 0),
                              (0xABCDEF0123, 2560, 1440, -2560, -200, 90, 0, 1)]))
print("topo_b=%d" % topology([(7, 800, 600, 5, -5, -1, 1, 1)]))
