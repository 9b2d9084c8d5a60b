#!/usr/bin/env python3
"""Serves the files of a folder on 127.0.0.1 slowly: each body goes out in 20 equal
parts spread over the given number of seconds. Ranges are not offered.

Usage: slow_http_server.py PORT FOLDER SECONDS
"""
import http.server
import os
import sys
import time


def handler(folder, seconds):
    class Slow(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def _headers(self):
            path = os.path.join(folder, os.path.basename(self.path.split("?")[0]))
            if not os.path.isfile(path):
                self.send_error(404)
                return None
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            return body

        def do_HEAD(self):
            self._headers()

        def do_GET(self):
            body = self._headers()
            if body is None:
                return
            parts = 20
            step = (len(body) + parts - 1) // parts
            try:
                for at in range(0, len(body), step):
                    self.wfile.write(body[at:at + step])
                    self.wfile.flush()
                    time.sleep(seconds / parts)
            except (BrokenPipeError, ConnectionResetError):
                pass

    return Slow


def main():
    port, folder, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler(folder, seconds))
    server.daemon_threads = True
    server.serve_forever()


if __name__ == "__main__":
    main()
