#!/usr/bin/env python3
"""Loopback HTTPS server standing in for the trace page in probe tests.

Usage: probe_trace_server.py CERT KEY ROUTES PORT_FILE LOG

ROUTES is a JSON file read again for every request, so a test can change the
answers between probes: {"/path": {"status": 200, "body": "...", "gzip": false,
"location": "/next", "pad": 0}}. "pad" appends that many "x" bytes before the
body. Each request head is appended to LOG as one JSON line:
{"line": "GET / HTTP/1.1", "headers": [[name, value], ...], "alpn": null}.
The bound port is written to PORT_FILE once the server accepts connections.
"""
import gzip
import http.server
import json
import os
import ssl
import sys


def main():
    cert, key, routes_path, port_file, log_path = sys.argv[1:6]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with open(log_path, "a") as log:
                log.write(json.dumps({
                    "line": self.requestline,
                    "headers": self.headers.items(),
                    "alpn": self.connection.selected_alpn_protocol(),
                }) + "\n")
            with open(routes_path) as f:
                routes = json.load(f)
            route = routes.get(self.path, {"status": 404, "body": "not found\n"})
            body = ("x" * route.get("pad", 0) + route.get("body", "")).encode()
            if route.get("gzip"):
                body = gzip.compress(body)
            self.send_response(route.get("status", 200))
            self.send_header("Content-Type", "text/plain")
            if "location" in route:
                self.send_header("Location", route["location"])
            if route.get("gzip"):
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass  # the client may stop reading early
            self.close_connection = True

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # Offered so that a client asking for h2 would get it; the probe must not ask.
    context.set_alpn_protocols(["h2", "http/1.1"])
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
