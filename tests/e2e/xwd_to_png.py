#!/usr/bin/env python3
"""Converts a 24/32-bit TrueColor XWD screen dump (from `xwd -root`) to PNG.

Usage: xwd -root -silent | python3 xwd_to_png.py out.png
"""
import struct
import sys
import zlib


def main():
    data = sys.stdin.buffer.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel not in (24, 32):
        sys.exit("only 24 and 32 bits per pixel are supported, found %d" % bits_per_pixel)
    step = bits_per_pixel // 8
    start = header_size + 12 * ncolors
    red, green, blue = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)
    raw = bytearray()
    for y in range(height):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + step * width]
        rgb = bytearray(3 * width)
        rgb[0::3] = row[red::step]
        rgb[1::3] = row[green::step]
        rgb[2::3] = row[blue::step]
        raw += b"\x00" + rgb

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b"")
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
