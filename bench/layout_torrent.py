#!/usr/bin/env python3
"""Writes the files of one many-file layout and its .torrent, for bench/e2e_torrent.sh.

usage: layout_torrent.py ROOT TORRENT --files N --per-folder F --order consecutive|spread
                         --sizes MIN-MAX --piece-kib P [--select-tenth LIST]

ROOT/<torrent name>/ receives N files in folders of F files ("folder NNNNN/file NNNN.bin",
the file number counted within its folder, as cameras and exports name them); sizes
are drawn uniformly from MIN to MAX bytes by a generator with a fixed seed, so every
run of the benchmark makes the same files. The torrent lists the files
  consecutive: folder by folder, each folder's files next to each other;
  spread:      file i in folder i mod (N / F), so a folder's files lie spread
               through the torrent, one every N / F files.
Its pieces are P KiB. --select-tenth writes to LIST a tenth of the file indexes
(drawn with a fixed seed), comma-separated, in ascending order.
Prints the torrent's total bytes.
"""
import argparse
import hashlib
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from bencode import bencode  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("torrent")
    parser.add_argument("--files", type=int, required=True)
    parser.add_argument("--per-folder", type=int, required=True)
    parser.add_argument("--order", choices=("consecutive", "spread"), required=True)
    parser.add_argument("--sizes", required=True, help="MIN-MAX bytes")
    parser.add_argument("--piece-kib", type=int, required=True)
    parser.add_argument("--select-tenth")
    args = parser.parse_args()
    low, high = (int(x) for x in args.sizes.split("-"))
    folders = max(1, args.files // args.per_folder)
    draw = random.Random(args.files * 7919 + args.per_folder)
    name = "layout"
    entries = []
    for i in range(args.files):
        if args.order == "consecutive":
            folder, number = i // args.per_folder, i % args.per_folder
        else:
            folder, number = i % folders, i // folders
        entries.append(("folder %05d" % folder, "file %04d.bin" % number, draw.randint(low, high)))
    piece_length = args.piece_kib * 1024
    pieces = []
    pending = bytearray()
    listed = []
    total = 0
    for folder, file_name, size in entries:
        data = draw.randbytes(size)
        path = os.path.join(args.root, name, folder)
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, file_name), "wb") as out:
            out.write(data)
        listed.append({"length": size, "path": [folder, file_name]})
        total += size
        pending += data
        while len(pending) >= piece_length:
            pieces.append(hashlib.sha1(pending[:piece_length]).digest())
            del pending[:piece_length]
    if pending:
        pieces.append(hashlib.sha1(pending).digest())
    info = {"files": listed, "name": name, "piece length": piece_length, "pieces": b"".join(pieces)}
    with open(args.torrent, "wb") as out:
        out.write(bencode({"announce": "http://127.0.0.1:6969/announce", "info": info}))
    if args.select_tenth:
        chosen = sorted(random.Random(args.files).sample(range(args.files), max(1, args.files // 10)))
        with open(args.select_tenth, "w") as out:
            out.write(",".join(str(i) for i in chosen))
    print(total)


if __name__ == "__main__":
    main()
