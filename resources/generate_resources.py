#!/usr/bin/env python3
"""Draws the interface's pictures and synthesises the completion sound.

Run from the repository root: python3 resources/generate_resources.py
Only the standard library is used; the output files are committed.
"""
import math
import os
import struct
import wave
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 44
SUPER = 4  # samples per pixel side, for smooth edges


def write_png(path, width, height, pixels):
    """pixels: list of rows, each a list of (r, g, b, a) tuples."""
    raw = b"".join(b"\x00" + b"".join(struct.pack("BBBB", *p) for p in row) for row in pixels)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def render(inside, colour, size=SIZE):
    """inside(x, y) -> bool over the unit square [0, 1) x [0, 1)."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            hits = 0
            for sy in range(SUPER):
                for sx in range(SUPER):
                    x = (px + (sx + 0.5) / SUPER) / size
                    y = (py + (sy + 0.5) / SUPER) / size
                    hits += 1 if inside(x, y) else 0
            alpha = round(255 * hits / (SUPER * SUPER))
            row.append((colour[0], colour[1], colour[2], alpha))
        rows.append(row)
    return rows


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def triangle(a, b, c):
    def side(p, q, x, y):
        return (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0])

    def inside(x, y):
        d1, d2, d3 = side(a, b, x, y), side(b, c, x, y), side(c, a, x, y)
        neg = d1 < 0 or d2 < 0 or d3 < 0
        pos = d1 > 0 or d2 > 0 or d3 > 0
        return not (neg and pos)

    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(shape, hole):
    return lambda x, y: shape(x, y) and not hole(x, y)


def thick_line(p, q, width):
    def inside(x, y):
        dx, dy = q[0] - p[0], q[1] - p[1]
        t = max(0.0, min(1.0, ((x - p[0]) * dx + (y - p[1]) * dy) / (dx * dx + dy * dy)))
        cx, cy = p[0] + t * dx, p[1] + t * dy
        return (x - cx) ** 2 + (y - cy) ** 2 <= (width / 2) ** 2

    return inside


GREY = (96, 110, 128)
BLUE = (38, 132, 255)

MENU_ICONS = {
    "icon_menu_start.png": (minus(circle(0.5, 0.5, 0.46), triangle((0.40, 0.30), (0.40, 0.70), (0.72, 0.50))), BLUE),
    "icon_menu_stop.png": (minus(circle(0.5, 0.5, 0.46), union(rect(0.36, 0.30, 0.45, 0.70), rect(0.55, 0.30, 0.64, 0.70))), BLUE),
    "icon_menu_delete.png": (union(rect(0.20, 0.18, 0.80, 0.26), rect(0.40, 0.10, 0.60, 0.18),
                                   minus(rect(0.26, 0.30, 0.74, 0.90), union(rect(0.36, 0.38, 0.42, 0.82), rect(0.58, 0.38, 0.64, 0.82)))), GREY),
    "icon_menu_play.png": (union(ring(0.5, 0.5, 0.46, 0.38), triangle((0.40, 0.30), (0.40, 0.70), (0.72, 0.50))), GREY),
    "icon_menu_detail.png": (union(rect(0.15, 0.20, 0.85, 0.30), rect(0.15, 0.45, 0.85, 0.55), rect(0.15, 0.70, 0.85, 0.80)), GREY),
    "icon_menu_folder.png": (union(rect(0.10, 0.22, 0.45, 0.32), rect(0.10, 0.30, 0.90, 0.82)), GREY),
    "iccon_menu_link.png": (union(ring(0.35, 0.65, 0.22, 0.13), ring(0.65, 0.35, 0.22, 0.13), thick_line((0.40, 0.60), (0.60, 0.40), 0.09)), GREY),
    "icon_menu_recover.png": (union(minus(ring(0.5, 0.55, 0.36, 0.26), rect(0.0, 0.0, 0.5, 0.55)),
                                    triangle((0.30, 0.30), (0.62, 0.10), (0.62, 0.50))), GREY),
}


TOOL_GREY = (112, 112, 112)
WHITE = (255, 255, 255)
CATEGORY_BLUE = (91, 126, 240)

DOWN_ARROW = union(rect(0.42, 0.12, 0.58, 0.52), triangle((0.22, 0.48), (0.78, 0.48), (0.50, 0.78)), rect(0.15, 0.84, 0.85, 0.92))
DOWN_ARROW_SMALL = union(rect(0.44, 0.26, 0.56, 0.52), triangle((0.30, 0.50), (0.70, 0.50), (0.50, 0.70)), rect(0.30, 0.74, 0.70, 0.79))
TOOL_ICONS = {
    "icon_add.png": union(rect(0.44, 0.12, 0.56, 0.88), rect(0.12, 0.44, 0.88, 0.56)),
    "icon_add_torrent.png": union(minus(circle(0.42, 0.55, 0.30), circle(0.42, 0.55, 0.20)), rect(0.70, 0.08, 0.78, 0.42), rect(0.57, 0.21, 0.91, 0.29)),
    "icon_start.png": triangle((0.25, 0.12), (0.25, 0.88), (0.85, 0.50)),
    "icon_stop.png": union(rect(0.22, 0.14, 0.40, 0.86), rect(0.60, 0.14, 0.78, 0.86)),
    "icon_delete.png": MENU_ICONS["icon_menu_delete.png"][0],
}
CATEGORY_ICONS = {
    "icon_downloading": DOWN_ARROW,
    "icon_download_complete": union(ring(0.5, 0.5, 0.46, 0.36), thick_line((0.28, 0.52), (0.44, 0.68), 0.10), thick_line((0.44, 0.68), (0.74, 0.34), 0.10)),
    "icon_download_deleted": MENU_ICONS["icon_menu_delete.png"][0],
    "icon_setting": union(minus(circle(0.5, 0.5, 0.34), circle(0.5, 0.5, 0.14)),
                          *[thick_line((0.5, 0.5), (0.5 + 0.44 * math.cos(a * math.pi / 4), 0.5 + 0.44 * math.sin(a * math.pi / 4)), 0.14) for a in range(8)]),
}


def write_sound(path):
    """A short two-tone chime: 16-bit mono, 22050 Hz, 0.45 s with a decaying envelope."""
    rate = 22050
    frames = bytearray()
    for i in range(int(rate * 0.45)):
        t = i / rate
        tone = 880.0 if t < 0.15 else 1318.5
        start = 0.0 if t < 0.15 else 0.15
        envelope = math.exp(-(t - start) * 12.0)
        value = int(12000 * envelope * math.sin(2 * math.pi * tone * t))
        frames += struct.pack("<h", value)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def main():
    for name, (shape, colour) in MENU_ICONS.items():
        write_png(os.path.join(HERE, "image", "menu", name), SIZE, SIZE, render(shape, colour))
    logo = union(ring(0.5, 0.5, 0.48, 0.40), triangle((0.30, 0.40), (0.70, 0.40), (0.50, 0.72)), rect(0.44, 0.20, 0.56, 0.42))
    write_png(os.path.join(HERE, "image", "logo_launcher.png"), 64, 64, render(logo, BLUE, 64))
    write_sound(os.path.join(HERE, "image", "ding.wav"))
    os.makedirs(os.path.join(HERE, "image", "newicon"), exist_ok=True)
    for name, shape in TOOL_ICONS.items():
        write_png(os.path.join(HERE, "image", "newicon", name), 34, 34, render(shape, TOOL_GREY, 34))
    for base, shape in CATEGORY_ICONS.items():
        write_png(os.path.join(HERE, "image", "newicon", base + ".png"), 34, 34, render(shape, WHITE, 34))
        write_png(os.path.join(HERE, "image", "newicon", base + "_selected.png"), 34, 34, render(shape, CATEGORY_BLUE, 34))
    user = union(circle(0.5, 0.36, 0.18), minus(circle(0.5, 1.0, 0.38), rect(0.0, 0.0, 1.0, 0.66)))
    write_png(os.path.join(HERE, "image", "user.png"), 100, 100, render(minus(circle(0.5, 0.5, 0.49), minus(circle(0.5, 0.5, 0.43), user)), WHITE, 100))
    # A sheet of paper with a folded corner and a down arrow: one file of a share link.
    sheet = minus(union(rect(0.22, 0.08, 0.62, 0.92), rect(0.22, 0.30, 0.80, 0.92), triangle((0.62, 0.08), (0.62, 0.30), (0.80, 0.30))),
                  union(rect(0.46, 0.40, 0.56, 0.64), triangle((0.36, 0.62), (0.66, 0.62), (0.51, 0.80))))
    write_png(os.path.join(HERE, "image", "ic_dl_torrent.png"), 60, 60, render(sheet, BLUE, 60))
    empty = union(ring(0.5, 0.5, 0.46, 0.42), DOWN_ARROW_SMALL)
    write_png(os.path.join(HERE, "image", "logo_new.png"), 200, 200, render(empty, (200, 210, 235), 200))


if __name__ == "__main__":
    main()
