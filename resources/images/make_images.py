#!/usr/bin/env python3
"""Draws the launcher's default pictures as PNG files (standard library only).

Run it from anywhere; it rewrites the PNG files beside itself. The files are kept in
the repository, so the build does not need to run it.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# 5x7 capitals for the button labels.
GLYPHS = {
    'A': ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    'C': ["01110", "10001", "10000", "10000", "10000", "10001", "01110"],
    'E': ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    'F': ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    'H': ["10001", "10001", "10001", "11111", "10001", "10001", "10001"],
    'K': ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    'L': ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    'R': ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    'S': ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    'T': ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    'U': ["10001", "10001", "10001", "10001", "10001", "10001", "01110"],
    ' ': ["00000"] * 7,
}


def write_png(name, width, height, rows):
    """rows: list of bytes objects, RGBA, width*4 each."""
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(png)


def canvas(width, height, rgba=(0, 0, 0, 0)):
    return [[list(rgba) for _ in range(width)] for _ in range(height)]


def to_rows(pixels):
    return [bytes(v for px in row for v in px) for row in pixels]


def fill(pixels, x0, y0, x1, y1, rgba):
    for y in range(max(y0, 0), min(y1, len(pixels))):
        for x in range(max(x0, 0), min(x1, len(pixels[0]))):
            pixels[y][x] = list(rgba)


def text(pixels, label, rgba, scale=1):
    width = len(label) * 6 * scale - scale
    x0 = (len(pixels[0]) - width) // 2
    y0 = (len(pixels) - 7 * scale) // 2
    for i, ch in enumerate(label):
        for gy, line in enumerate(GLYPHS[ch]):
            for gx, bit in enumerate(line):
                if bit == "1":
                    fill(pixels, x0 + (i * 6 + gx) * scale, y0 + gy * scale,
                         x0 + (i * 6 + gx + 1) * scale, y0 + (gy + 1) * scale, rgba)


def button(width, height, face, edge, label, ink, scale):
    px = canvas(width, height, edge)
    fill(px, 1, 1, width - 1, height - 1, face)
    text(px, label, ink, scale)
    return px


def background():
    w, h = 849, 645
    px = canvas(w, h)
    # A rounded panel with a lighter frame; outside it the picture is transparent.
    left, top, right, bottom, radius = 60, 120, 789, 625, 24
    for y in range(top, bottom):
        shade = int(34 + 20 * (y - top) / (bottom - top))
        for x in range(left, right):
            dx = max(left + radius - x, 0, x - (right - 1 - radius))
            dy = max(top + radius - y, 0, y - (bottom - 1 - radius))
            d = math.hypot(dx, dy)
            if d > radius:
                continue
            if d > radius - 3 or x < left + 3 or x >= right - 3 or y < top + 3 or y >= bottom - 3:
                px[y][x] = [136, 126, 104, 255]
            else:
                px[y][x] = [shade, shade - 6, shade - 14, 235]
    # Troughs behind the two progress bars.
    fill(px, 92, 466, 757, 488, [20, 16, 10, 255])
    fill(px, 92, 498, 757, 520, [20, 16, 10, 255])
    return px


def start_strip(frames=48):
    """The normal Start picture as a strip: block 0 is frame 0, every later block the
    colour XOR of its frame with the frame before it (alpha unused)."""
    w, h = 158, 36
    drawn = []
    for k in range(frames):
        glow = int(40 * (1 + math.sin(2 * math.pi * k / frames)) / 2)
        drawn.append(button(w, h, (96 + glow, 70 + glow, 30, 255), (200, 170, 90, 255),
                            "START", (250, 236, 200, 255), 2))
    rows = to_rows(drawn[0])
    for k in range(1, frames):
        for y in range(h):
            row = bytearray()
            for x in range(w):
                a, b = drawn[k][y][x], drawn[k - 1][y][x]
                row += bytes([a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], 0])
            rows.append(bytes(row))
    return w, h * frames, rows


def main():
    write_png("background.png", 849, 645, to_rows(background()))
    full = lambda face, ink: button(121, 16, face, (120, 110, 90, 255), "FULL CHECK", ink, 1)
    write_png("fullcheck_disabled.png", 121, 16, to_rows(full((60, 56, 50, 255), (120, 116, 110, 255))))
    write_png("fullcheck_normal.png", 121, 16, to_rows(full((70, 52, 26, 255), (230, 220, 190, 255))))
    write_png("fullcheck_hover.png", 121, 16, to_rows(full((110, 82, 36, 255), (255, 246, 220, 255))))
    start = lambda face, ink: button(158, 36, face, (200, 170, 90, 255), "START", ink, 2)
    write_png("start_disabled.png", 158, 36, to_rows(start((60, 56, 50, 255), (120, 116, 110, 255))))
    write_png("start_normal.png", *start_strip())
    write_png("start_hover.png", 158, 36, to_rows(start((150, 112, 44, 255), (255, 250, 230, 255))))


if __name__ == "__main__":
    main()
