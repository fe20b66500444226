#!/usr/bin/env python3
"""Counts what the daemon's warm connections cost on the wire: for a trace of
light browsing (CONNECTs seconds apart) and one of page loads (bursts of
CONNECTs), the server connections opened per CONNECT and the share of them
closed without carrying a byte.

A counting relay stands between the daemon and ss-server and records, per
server connection, the bytes the daemon sent and how long it lived. Only
loopback is used; the counts do not depend on the round trip.

Usage: bench/warm_trace.py [--quick] [--no-readme]
  BUILD_DIR (default build) holds embrix-host.
Writes its table into bench/README.md, section "Warm connections on the wire".
"""

import argparse
import base64
import datetime
import json
import multiprocessing
import os
import random
import secrets
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_vs_sslocal import (  # noqa: E402
    ROOT, Processes, build_type, connectable, free_port, wait_until, write_readme)
from wan import fetch, page_sizes, serve_targets  # noqa: E402

SECTION = "## Warm connections on the wire"
CIPHER = "chacha20-ietf-poly1305"
PAGE_WORKERS = 6


class CountingRelay:
    """Relays each connection to the server and records, once it has closed,
    the bytes the client sent through it and its lifetime."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(256)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.closed = []  # (bytes from the client, seconds open)
        self.opened = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.opened += 1
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _relay(self, client):
        start = time.monotonic()
        sent = [0]
        try:
            server = socket.create_connection(("127.0.0.1", self.server_port), timeout=30)
        except OSError:
            client.close()
            return

        def pump(src, dst, count):
            try:
                while True:
                    data = src.recv(65536)
                    if not data:
                        break
                    if count:
                        sent[0] += len(data)
                    dst.sendall(data)
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        up = threading.Thread(target=pump, args=(client, server, True), daemon=True)
        up.start()
        pump(server, client, False)
        up.join()
        client.close()
        server.close()
        with self.lock:
            self.closed.append((sent[0], time.monotonic() - start))

    def snapshot(self):
        with self.lock:
            return self.opened, list(self.closed)

    def close(self):
        self.listener.close()


def start_daemon(procs, work, host, password, port):
    """The daemon in front of the server on `port`; gives its SOCKS5 port."""
    userinfo = base64.urlsafe_b64encode(f"{CIPHER}:{password}".encode()).decode().rstrip("=")
    key_file = os.path.join(work, "key")
    state_file = os.path.join(work, "state.json")
    with open(key_file, "w") as f:
        f.write(f"ss://{userinfo}@127.0.0.1:{port}\n")
    env = dict(os.environ, HOME=os.path.join(work, "home"))
    os.makedirs(env["HOME"], exist_ok=True)
    proc = procs.start("daemon", [host, "serve", "--listen", "127.0.0.1:0", "--key-file",
                                  key_file, "--state-file", state_file], env=env)

    def record_port():
        try:
            with open(state_file) as f:
                return json.load(f)["port"]
        except (OSError, ValueError, KeyError):
            return None
    return wait_until(record_port, "the daemon's tunnel record")


def light_browsing(socks, target, count, rng):
    """One CONNECT at a time, 3 to 8 s apart, as someone reading pages that
    fetch little."""
    for i in range(count):
        if i:
            time.sleep(rng.uniform(3.0, 8.0))
        fetch(socks, target, 2048)
    return count


def page_loads(socks, target, pages, rng):
    """Pages of 30 objects on new connections by 6 workers, as a browser
    opens a page; a few seconds of reading between pages."""
    sizes = page_sizes()[:30]
    done = 0
    for p in range(pages):
        if p:
            time.sleep(rng.uniform(4.0, 12.0))
        queue = list(sizes)
        lock = threading.Lock()

        def worker():
            while True:
                with lock:
                    if not queue:
                        return
                    size = queue.pop()
                fetch(socks, target, size)

        workers = [threading.Thread(target=worker) for _ in range(PAGE_WORKERS)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        done += len(sizes)
    return done


def measure(name, trace, procs, work, host, server_port, target, settle):
    relay = CountingRelay(server_port)
    socks = start_daemon(procs, os.path.join(work, name), host, measure.password, relay.port)
    connects = trace(socks, target)
    # The idle limit is at most 15 s: by then every connection has closed.
    time.sleep(settle)
    opened, closed = relay.snapshot()
    relay.close()
    empty = [life for sent, life in closed if sent == 0]
    return {
        "connects": connects,
        "opened": opened,
        "per_connect": opened / connects,
        "empty": len(empty),
        "empty_share": len(empty) / opened if opened else 0.0,
        "empty_life": (min(empty), max(empty)) if empty else None,
        "still_open": opened - len(closed),
    }


def row(name, r):
    life = "—"
    if r["empty_life"]:
        life = "%.1f–%.1f s" % r["empty_life"]
    return (f"| {name} | {r['connects']} | {r['opened']} | {r['per_connect']:.2f} | "
            f"{r['empty']} ({100 * r['empty_share']:.0f} %) | {life} |")


# Kept with the table on every run: what the same traces cost before the pool
# followed bursts, and why its cap is what it is.
EARLIER = (
    "The same traces with the pool before it followed bursts (as many as CONNECTs in the "
    "last 2 s, at most 4, one constant idle limit): light browsing 20 server connections "
    "for 10 CONNECTs (2.00 per CONNECT, 10 of them, 50 %, closed without a byte, every one "
    "after exactly 2.0 s); page loads 170 for 150 (1.13, 20 empty, 12 %, every one after "
    "exactly 2.0 s). Light use now opens only its own connections. The page loads pay more "
    "empty connections (those standing when the last page's burst ends close unused, at "
    "random ages from 5 to 15 s) for having most of the next page's connections stand "
    "ready: a fresh Chromium opened 22 to 24 new connections for a page of 48 resources "
    "from 6 origins (bench/browser_wan.py), so the cap of 32 (also the most connections "
    "Chromium keeps to one proxy) covers a page's burst with room.")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="shorter traces")
    parser.add_argument("--no-readme", action="store_true", help="only print the table")
    args = parser.parse_args()
    build = os.environ.get("BUILD_DIR", "build")
    host = os.path.join(ROOT, build, "embrix-host")
    rng = random.Random(25)
    light_count, pages = (4, 2) if args.quick else (10, 5)

    work = tempfile.mkdtemp(prefix="embrix-warm-trace-")
    procs = Processes(work)
    try:
        measure.password = secrets.token_urlsafe(18)
        server_port = free_port()
        procs.start("ss-server", ["ss-server", "-s", "127.0.0.1", "-p", str(server_port), "-k",
                                  measure.password, "-m", CIPHER, "--no-delay"])
        wait_until(lambda: connectable(server_port), "ss-server")
        target, first = free_port(), free_port()
        targets = multiprocessing.Process(target=serve_targets, args=(target, first), daemon=True)
        targets.start()
        wait_until(lambda: connectable(target), "the target")
        for name in ("light", "pages"):
            os.makedirs(os.path.join(work, name, "home"), exist_ok=True)
        light = measure("light", lambda s, t: light_browsing(s, t, light_count, rng), procs, work,
                        host, server_port, target, 17)
        loads = measure("pages", lambda s, t: page_loads(s, t, pages, rng), procs, work, host,
                        server_port, target, 17)
        targets.terminate()
        targets.join()
    finally:
        procs.stop_all()

    lines = [
        "| trace | CONNECTs | server connections | per CONNECT | closed without a byte | "
        "their lifetimes |",
        "|---|---:|---:|---:|---:|---|",
        row(f"light browsing ({light_count} CONNECTs 3–8 s apart)", light),
        row(f"page loads ({pages} pages of 30 objects, 6 at a time, 4–12 s apart)", loads),
    ]
    table = "\n".join(lines)
    print(table)
    if args.no_readme or args.quick:
        return
    body = (f"{SECTION}\n\n"
            "What warm connections cost on the wire (bench/warm_trace.py): a counting relay "
            "between the daemon and ss-server records every server connection and the bytes "
            "the daemon sent through it. Loopback; the counts do not depend on the round "
            "trip.\n\n"
            f"Run {datetime.date.today().isoformat()}, {build_type(build)} build, "
            f"{CIPHER}.\n\n{table}\n\n{EARLIER}\n")
    write_readme(body, SECTION)


if __name__ == "__main__":
    main()
