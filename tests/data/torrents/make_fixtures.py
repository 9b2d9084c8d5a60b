#!/usr/bin/env python3
"""Writes the hostile .torrent fixtures of this folder (run from anywhere)."""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "support"))
from bencode import bencode  # noqa: E402


def torrent(info):
    return bencode({"announce": "http://127.0.0.1:6969/announce", "info": info})


def single(**changes):
    info = {"name": "file.bin", "length": 40000, "piece length": 32768, "pieces": b"\x11" * 40}
    info.update(changes)
    return {k: v for k, v in info.items() if v is not None}


fixtures = {
    "negative_piece_length.torrent": torrent(single(**{"piece length": -32768})),
    "zero_piece_length.torrent": torrent(single(**{"piece length": 0})),
    "wrong_pieces_length.torrent": torrent(single(pieces=b"\x22" * 30)),
    "too_few_pieces.torrent": torrent(single(length=400000)),
    "missing_name.torrent": torrent(single(name=None)),
    "negative_file_length.torrent": torrent({
        "name": "set", "piece length": 16384, "pieces": b"\x33" * 20,
        "files": [{"length": 10000, "path": ["a"]}, {"length": -9000, "path": ["b"]}]}),
    "dotdot_paths.torrent": torrent({
        "name": "..", "piece length": 16384, "pieces": b"\x44" * 20,
        "files": [{"length": 10, "path": ["..", "..", "etc", "passwd"]},
                  {"length": 10, "path": [".", "", "x"]},
                  {"length": 10, "path": [".."]}]}),
    "absolute_paths.torrent": torrent({
        "name": "/tmp/escape", "piece length": 16384, "pieces": b"\x55" * 20,
        "files": [{"length": 10, "path": ["/etc/passwd"]},
                  {"length": 10, "path": ["..\\..\\windows", "system32"]},
                  {"length": 10, "path": ["a/../../b"]}]}),
    "huge_nesting.torrent": b"d8:announce3:abc4:info" + b"l" * 1000 + b"e" * 1000 + b"e",
    "huge_string_length.torrent": b"d4:infod4:name99999999999:x",
    "truncated.torrent": torrent(single())[:70],
}

for name, data in fixtures.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
