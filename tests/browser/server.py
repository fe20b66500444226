#!/usr/bin/env python3
"""The browser test's web server, on 127.0.0.1 and a free port.

  GET  /page/<token>  a small page that carries the token
  POST /report        the test extension's report, saved to <dir>/report.json

Every request is appended to <dir>/requests.log as one JSON line (method, path,
Host header, client address). The chosen port is written to <dir>/port once the
server listens. Runs until it is sent SIGTERM.

  server.py <dir>
"""
import http.server
import json
import os
import signal
import sys


def write_whole(path, data):
    # A rename, so the test never reads half a file.
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def record(self):
        line = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host", ""),
            "client": self.client_address[0],
        }
        with open(os.path.join(self.server.out_dir, "requests.log"), "a") as f:
            f.write(json.dumps(line) + "\n")

    def reply(self, code, body=b"", content_type="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record()
        if self.path.startswith("/page/"):
            token = self.path[len("/page/"):]
            page = "<!doctype html><title>embrix test page</title><p>%s</p>\n" % token
            self.reply(200, page.encode(), "text/html")
        else:
            self.reply(404)

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(min(length, 1 << 20))
        if self.path == "/report":
            write_whole(os.path.join(self.server.out_dir, "report.json"), body)
            self.reply(204)
        else:
            self.reply(404)


def main():
    out_dir = sys.argv[1]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.out_dir = out_dir
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    write_whole(os.path.join(out_dir, "port"), str(server.server_address[1]).encode())
    server.serve_forever()


if __name__ == "__main__":
    main()
