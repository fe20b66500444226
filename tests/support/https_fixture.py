#!/usr/bin/env python3
"""A small HTTP(S) server for tests.

Serves fixed routes from a JSON file on a loopback address, port 0, and
writes the bound port as five digits and a line feed to standard output.
With --cert and --key it speaks TLS; each connection's handshake runs on
that connection's own thread, so a silent client cannot block the others.

A route: {"path": "/k", "status": 200, "body": "...", "fill": N,
"suffix": "...", "headers": [["Name", "value"]], "gzip": false,
"hang": false}. The body sent is body, N times "x", then suffix; "gzip"
sends it compressed, or 406 to a client that does not accept gzip; "hang"
never answers. "declaredLength" announces a longer body than is sent and
closes the connection; "stall" sends the body and then waits, open.
Unknown paths get 404.
"""
import argparse
import gzip
import http.server
import json
import ssl
import sys
import time

HANG_SECONDS = 60


def make_handler(routes):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            route = routes.get(self.path)
            if route is None:
                self.reply(404, b"not found\n", [])
                return
            if route.get("hang"):
                time.sleep(HANG_SECONDS)
                self.close_connection = True
                return
            text = route.get("body", "") + "x" * route.get("fill", 0) + route.get("suffix", "")
            body = text.encode("utf-8")
            headers = [tuple(h) for h in route.get("headers", [])]
            if route.get("gzip"):
                if "gzip" not in self.headers.get("Accept-Encoding", ""):
                    self.reply(406, b"gzip only\n", [])
                    return
                body = gzip.compress(body)
                headers.append(("Content-Encoding", "gzip"))
            self.reply(route.get("status", 200), body, headers, route.get("declaredLength", 0))
            if route.get("stall"):
                time.sleep(HANG_SECONDS)

        def reply(self, status, body, headers, declared_length=0):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            has_body = status not in (204, 304)
            if has_body:
                self.send_header("Content-Length", str(declared_length or len(body)))
            self.end_headers()
            if declared_length:
                self.close_connection = True
            if has_body:
                try:
                    self.wfile.write(body)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    self.close_connection = True

    return Handler


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        finally:
            try:
                request.close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--bind", default="127.0.0.1")
    args = parser.parse_args()
    with open(args.routes, encoding="utf-8") as f:
        routes = {r["path"]: r for r in json.load(f)}
    if args.bind == "::1":
        Server.address_family = __import__("socket").AF_INET6
    server = Server((args.bind, 0), make_handler(routes))
    if args.cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(args.cert, args.key)
    sys.stdout.write("%05d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
