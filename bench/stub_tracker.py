#!/usr/bin/env python3
"""A stand-in HTTP tracker for benchmarks: every announce, for any info-hash, gets
the same compact peer list (the peers given on the command line). Loopback only.

usage: stub_tracker.py PORT HOST:PORT [HOST:PORT]...
Prints "listening PORT" once it serves.
"""
import socket
import struct
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def compact(peers):
    out = b""
    for peer in peers:
        host, port = peer.rsplit(":", 1)
        if not host.startswith("127."):
            sys.exit("stub_tracker: refusing the non-loopback peer %r" % peer)
        out += socket.inet_aton(host) + struct.pack(">H", int(port))
    return out


def main():
    port = int(sys.argv[1])
    peers = compact(sys.argv[2:])
    body = b"d8:intervali1800e5:peers%d:%se" % (len(peers), peers)

    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
