#!/usr/bin/env python3
"""Prints the colours of pixels of a 24/32-bit TrueColor XWD dump (from `xwd`), one
"R G B" line per point, and with --region X Y W H a hash of that rectangle.

Usage: xwd -id WINDOW -silent | python3 xwd_pixel.py X,Y [X,Y ...] [--region X Y W H]
"""
import hashlib
import struct
import sys


def main():
    data = sys.stdin.buffer.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolors = fields[7], fields[11], fields[12], fields[19]
    step = bits_per_pixel // 8
    start = header_size + 12 * ncolors
    red, green, blue = (2, 1, 0) if byte_order == 0 else (step - 3, step - 2, step - 1)

    def pixel(x, y):
        at = start + y * bytes_per_line + x * step
        return data[at + red], data[at + green], data[at + blue]

    args = sys.argv[1:]
    if "--region" in args:
        i = args.index("--region")
        x, y, w, h = (int(v) for v in args[i + 1:i + 5])
        args = args[:i] + args[i + 5:]
        digest = hashlib.sha1()
        for row in range(y, min(y + h, height)):
            for column in range(x, min(x + w, width)):
                digest.update(bytes(pixel(column, row)))
        print(digest.hexdigest())
    for point in args:
        x, y = (int(v) for v in point.split(","))
        print("%d %d %d" % pixel(x, y))


if __name__ == "__main__":
    main()
