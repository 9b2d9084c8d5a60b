"""Bencoding, for the scripts that write .torrent files (bench/layout_torrent.py,
tests/data/torrents/make_fixtures.py): load it by path from tests/support."""


def bencode(value):
    """The bencoded bytes of value: an int, str (as UTF-8), bytes, list or dict
    (keys str or bytes, written in the order of their bytes); TypeError otherwise."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    if isinstance(value, dict):
        keys = sorted(value, key=lambda k: k.encode() if isinstance(k, str) else k)
        return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in keys) + b"e"
    raise TypeError(value)
