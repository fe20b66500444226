#!/usr/bin/env python3
"""What a real browser feels through a distant server: Debian's headless
Chromium loads pages of 48 mixed resources from 6 origins through the daemon
(embrix-host serve) and through ss-local, alternating, over the WAN emulator
of bench/wan.sh. Three ways of browsing: a fresh browser (fresh profile) per
load; a sequence of different pages of one site in one running browser, whose
requests mostly go over the connections the browser keeps; and a sequence of
pages of different sites in one running browser, each site with origins of
its own, as when a person moves from site to site.

Per client and RTT: medians and spread of the page load (Navigation Timing,
loadEventEnd), and for the resources that came on a new connection (Resource
Timing) the median connect phase and time to first byte. Each client has an
ss-server of its own whose connections to the origins leave from an address
of their own, so the origins check that every request of a load came through
the tunnel the load names.

Run through bench/browser_wan.sh (a network namespace of its own, root).
Usage (inside the namespace): browser_wan.py --delay-program PATH [--quick]
  [--rtt 40,150] [--loads N] [--no-readme]
"""

import argparse
import datetime
import http.server
import json
import os
import random
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_vs_sslocal import (  # noqa: E402
    ROOT, Processes, build_type, connectable, free_port, wait_until, write_readme)
from wan import DelayedPath, delay_port, only_loopback, set_up_loopback  # noqa: E402
from warm_trace import CIPHER, start_daemon  # noqa: E402

SECTION = "## A real browser over the WAN"
ORIGINS = 6
RESOURCES = 48
PAGES = 5  # a sequence in one browser: this many different pages
MODES = ("fresh", "sequence", "sites")
LOAD_LIMIT = 120.0
# The address each client's ss-server leaves from, as the origins see it.
OUTBOUND = {"daemon": "127.0.0.2", "ss-local": "127.0.0.3"}
CLIENTS = ("daemon", "ss-local")
# The most body an answer can have and still reach the client in the server's
# first flight: an initial window of 10 segments of 1448 bytes, less the salt,
# the chunk's framing and the answer's headers. A larger answer fills the
# server's first chunk past that window, so its first byte can be decrypted,
# through either client, only once the second flight is in: one round trip
# later.
FIRST_FLIGHT_BODY = 14000
# A file to append every load's figures to, one JSON line each, for a closer look.
RAW = os.environ.get("BROWSER_WAN_RAW")


# --- the origins ---------------------------------------------------------------

def resource_list(page):
    """RESOURCES resources spread over the origins: style sheets, scripts and
    images from 1 KiB to 200 KiB, different for every page."""
    rng = random.Random(1000 + page)
    kinds = ["css", "js", "img"]
    out = []
    for i in range(RESOURCES):
        size = round(1024 * 200 ** rng.random())
        out.append((i % ORIGINS, kinds[i % 3], size, f"p{page}r{i}"))
    return out


def site_ports(ports, site):
    """The origins of one site: site 0 for the one-site modes, one site per
    page for "sites"."""
    return ports[site * ORIGINS:(site + 1) * ORIGINS]


def page_html(page, site, ports, load):
    tags = []
    origins = site_ports(ports, site)
    for origin, kind, size, name in resource_list(page):
        url = f"http://127.0.0.1:{origins[origin]}/{kind}/{name}?size={size}&load={load}"
        if kind == "css":
            tags.append(f'<link rel="stylesheet" href="{url}">')
        elif kind == "js":
            tags.append(f'<script src="{url}"></script>')
        else:
            tags.append(f'<img src="{url}" width="8" height="8">')
    return ("<!doctype html><html><head><meta charset=utf-8><title>page %d</title></head>"
            "<body><h1>page %d</h1>%s</body></html>" % (page, page, "".join(tags)))


class OriginHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path, _, query = self.path.partition("?")
        params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        self.server.record(params.get("load", ""), self.client_address[0], path)
        if path.startswith("/page/"):
            page, site = (int(n) for n in path.split("/")[2:4])
            body = page_html(page, site, self.server.ports, params.get("load", "")).encode()
            ctype = "text/html"
        else:
            size = int(params.get("size", "1024"))
            body = (b"/*" + b"x" * max(0, size - 4) + b"*/")[:size]
            ctype = {"/css": "text/css", "/js": "text/javascript"}.get(path[:path.find("/", 1)],
                                                                       "image/gif")
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Timing-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)


class Origins:
    """ORIGINS HTTP servers on loopback for each of PAGES sites; each request
    is counted under its load's token and the address it came from."""

    def __init__(self):
        self.lock = threading.Lock()
        self.seen = {}  # load token -> {address: count}
        self.paths = {}  # load token -> paths asked for, in order
        self.servers = []
        for _ in range(ORIGINS * PAGES):
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), OriginHandler)
            server.daemon_threads = True
            server.handle_error = self.handle_error
            server.record = self.record
            self.servers.append(server)
        self.ports = [s.server_address[1] for s in self.servers]
        for s in self.servers:
            s.ports = self.ports
            threading.Thread(target=s.serve_forever, daemon=True).start()

    @staticmethod
    def handle_error(request, client_address):
        # A browser that closes or resets a keep-alive connection it no
        # longer needs is ordinary; anything else is worth a trace.
        if not isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            http.server.ThreadingHTTPServer.handle_error(None, request, client_address)

    def record(self, load, address, path):
        with self.lock:
            by = self.seen.setdefault(load, {})
            by[address] = by.get(address, 0) + 1
            self.paths.setdefault(load, []).append(path)

    def came_through(self, load):
        with self.lock:
            return dict(self.seen.get(load, {}))

    def close(self):
        for s in self.servers:
            s.shutdown()


# --- the browser, driven over the DevTools protocol on a pipe -----------------------

class Browser:
    """One headless Chromium with a fresh profile, driven through
    --remote-debugging-pipe (fd 3 in, fd 4 out, messages ended by NUL)."""

    def __init__(self, program, proxy_port, work):
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=work)
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        # The pipe's ends become fds 3 and 4 in the child; dup2 makes just
        # them inheritable, and every other descriptor here closes on exec.
        def child_fds():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)
        self.proc = subprocess.Popen([
            program, "--headless=new", "--no-sandbox", "--remote-debugging-pipe",
            f"--user-data-dir={self.profile}", f"--proxy-server=socks5://127.0.0.1:{proxy_port}",
            "--proxy-bypass-list=<-loopback>", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--disable-gpu", "--mute-audio", "about:blank"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            close_fds=False, preexec_fn=child_fds)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffer, self.next_id, self.events = b"", 0, []
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": target, "flatten": True})["sessionId"]
        self.call("Page.enable", session=True)

    def _read_message(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("the browser did not answer")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise ConnectionError("the browser closed its pipe")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def call(self, method, params=None, session=False, limit=LOAD_LIMIT):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + limit
        while True:
            reply = self._read_message(deadline)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})
            self.events.append(reply)

    def load(self, url):
        """Navigates and waits for the load event; gives Navigation and
        Resource Timing as the page sees them."""
        self.events = []
        self.call("Page.navigate", {"url": url}, session=True)
        deadline = time.monotonic() + LOAD_LIMIT
        while not any(e.get("method") == "Page.loadEventFired" for e in self.events):
            self.events.append(self._read_message(deadline))
        got = self.call("Runtime.evaluate", {
            "expression": "JSON.stringify({nav: performance.getEntriesByType('navigation')[0]"
                          ".toJSON(), res: performance.getEntriesByType('resource')"
                          ".map(e => e.toJSON())})",
            "returnByValue": True}, session=True)
        return json.loads(got["result"]["value"])

    def close(self):
        try:
            self.call("Browser.close", limit=5)
        except (OSError, RuntimeError, TimeoutError, ConnectionError, ValueError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.to_browser, self.from_browser):
            os.close(fd)
        shutil.rmtree(self.profile, ignore_errors=True)


# --- the run -------------------------------------------------------------------------

def figures(timing):
    nav = timing["nav"]
    fresh = [r for r in timing["res"] if r["connectEnd"] > r["connectStart"]]
    asked = [r for r in fresh if r["requestStart"] > 0]
    return {
        "load": nav["loadEventEnd"] - nav["startTime"],
        "connect": [r["connectEnd"] - r["connectStart"] for r in fresh],
        "ttfb": [r["responseStart"] - r["requestStart"] for r in asked],
        "size": [r["encodedBodySize"] for r in asked],
        "resources": len(timing["res"]),
    }


def start_clients(procs, work, host):
    """An ss-server per client, each leaving for the origins from its own
    address; the daemon in front of one, ss-local in front of the other."""
    password = secrets.token_urlsafe(18)
    ports, servers = {}, {}
    for name in CLIENTS:
        server_port = free_port()
        procs.start("ss-server-" + name, [
            "ss-server", "-s", "127.0.0.1", "-p", str(server_port), "-k", password, "-m", CIPHER,
            "-b", OUTBOUND[name], "--no-delay"])
        wait_until(lambda p=server_port: connectable(p), "ss-server")
        servers[name] = server_port
    ports["daemon"] = start_daemon(procs, work, host, password, servers["daemon"])
    local = free_port()
    procs.start("ss-local", ["ss-local", "-s", "127.0.0.1", "-p", str(servers["ss-local"]),
                             "-b", "127.0.0.1", "-l", str(local), "-k", password, "-m", CIPHER,
                             "--no-delay"])
    wait_until(lambda: connectable(local), "ss-local")
    ports["ss-local"] = local
    return ports, list(servers.values())


def run_mode(rtt, mode, browser_program, ports, origins, work, loads):
    """`loads` loads per client, alternating which goes first. Each load's
    token names its round trip too: the origins count requests by token over
    the whole run, and a token used again would count one load's requests
    twice."""
    out = {name: [] for name in CLIENTS}
    token = 0
    for i in range(loads):
        for name in (CLIENTS if i % 2 == 0 else CLIENTS[::-1]):
            browser = Browser(browser_program, ports[name], work)
            try:
                pages = [i % PAGES] if mode == "fresh" else range(PAGES)
                for page in pages:
                    token += 1
                    load = f"{rtt}-{mode}-{name}-{token}"
                    site = page if mode == "sites" else 0
                    port = site_ports(origins.ports, site)[0]
                    url = f"http://127.0.0.1:{port}/page/{page}/{site}?load={load}"
                    f = figures(browser.load(url))
                    seen = origins.came_through(load)
                    if set(seen) != {OUTBOUND[name]} or sum(seen.values()) != RESOURCES + 1:
                        paths = origins.paths.get(load, [])
                        again = sorted({p for p in paths if paths.count(p) > 1})
                        raise RuntimeError(f"load {load} did not come whole through {name}: "
                                           f"{seen}; asked for more than once: {again}")
                    out[name].append(f)
                    if RAW:
                        with open(RAW, "a") as raw:
                            raw.write(json.dumps({"rtt": rtt, "token": load, **f}) + "\n")
                    print(f"  {mode} {name} page {page}: {f['load']:.0f} ms, "
                          f"{len(f['connect'])} new connections", file=sys.stderr)
            finally:
                browser.close()
    return out


def median(values):
    return statistics.median(values) if values else float("nan")


def summary(samples):
    loads = [s["load"] for s in samples]
    connects = [c for s in samples for c in s["connect"]]
    ttfbs = [t for s in samples for t in s["ttfb"]]
    sized = [(t, n) for s in samples for t, n in zip(s["ttfb"], s["size"])]
    small = [t for t, n in sized if n < FIRST_FLIGHT_BODY]
    large = [t for t, n in sized if n >= FIRST_FLIGHT_BODY]
    resources = sum(s["resources"] for s in samples)
    return {"load": median(loads), "load_lo": min(loads), "load_hi": max(loads),
            "connect": median(connects), "ttfb": median(ttfbs), "n": len(loads),
            "ttfb_small": median(small), "ttfb_large": median(large),
            "small_share": len(small) / len(sized) if sized else float("nan"),
            "new_share": len(connects) / resources if resources else float("nan")}


def table(results):
    lines = ["| RTT | browsing | client | page load, median (range) | vs ss-local | "
             "resources on new connections | new connections: connect phase | "
             "time to first byte | vs ss-local |",
             "|---:|---|---|---:|---:|---:|---:|---:|---:|"]
    for (rtt, mode), by in results.items():
        ref = by["ss-local"]
        for name in CLIENTS:
            s = by[name]
            ratio = "" if name == "ss-local" else f"{s['load'] / ref['load']:.2f}×"
            tratio = "" if name == "ss-local" else f"{s['ttfb'] / ref['ttfb']:.2f}×"
            lines.append(f"| {rtt} ms | {mode} | {name} | {s['load']:.0f} ms "
                         f"({s['load_lo']:.0f}–{s['load_hi']:.0f}) | {ratio} | "
                         f"{s['new_share']:.0%} | "
                         f"{s['connect']:.0f} ms ({s['connect'] / rtt:.2f} RTT) | "
                         f"{s['ttfb']:.0f} ms | {tratio} |")
    return "\n".join(lines)


def first_byte_table(results):
    """Time to first byte of new connections apart for answers that fit the
    server's first flight and for larger ones, in round trips."""
    lines = [f"| RTT | browsing | client | answers under {FIRST_FLIGHT_BODY} B | "
             "their first byte | larger answers: first byte |",
             "|---:|---|---|---:|---:|---:|"]
    for (rtt, mode), by in results.items():
        for name in CLIENTS:
            s = by[name]
            lines.append(f"| {rtt} ms | {mode} | {name} | {s['small_share']:.0%} | "
                         f"{s['ttfb_small']:.0f} ms ({s['ttfb_small'] / rtt:.2f} RTT) | "
                         f"{s['ttfb_large']:.0f} ms ({s['ttfb_large'] / rtt:.2f} RTT) |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delay-program", required=True)
    parser.add_argument("--quick", action="store_true", help="RTT 40 ms, 2 loads per client")
    parser.add_argument("--rtt", help="round trips in ms, comma-separated (40,150)")
    parser.add_argument("--loads", type=int, default=0, help="loads per client and mode (20)")
    parser.add_argument("--no-readme", action="store_true")
    args = parser.parse_args()
    if not only_loopback():
        sys.exit("browser_wan.py changes iptables rules; start it through bench/browser_wan.sh")
    browser_program = shutil.which("chromium") or shutil.which("chromium-browser")
    if not browser_program:
        sys.exit("no chromium (bench/browser_wan.sh installs Debian's)")
    rtts = [int(r) for r in args.rtt.split(",")] if args.rtt else ([40] if args.quick else [40, 150])
    loads = args.loads or (2 if args.quick else 20)
    build = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"))
    host = os.path.join(build, "embrix-host")
    for signo in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signo, lambda *_: sys.exit(1))
    set_up_loopback()
    for address in OUTBOUND.values():
        subprocess.run(["ip", "addr", "add", address + "/8", "dev", "lo"], check=False,
                       stderr=subprocess.DEVNULL)
    work = tempfile.mkdtemp(prefix="embrix-browser-wan-")
    procs = Processes(work)
    origins = Origins()
    results = {}
    try:
        ports, server_ports = start_clients(procs, work, host)
        for port in server_ports:
            delay_port(port)
        for rtt in rtts:
            path = DelayedPath(procs, args.delay_program, rtt, f"wan_delay-{rtt}")
            try:
                for mode in MODES:
                    print(f"RTT {rtt} ms, {mode}:", file=sys.stderr)
                    raw = run_mode(rtt, mode, browser_program, ports, origins, work, loads)
                    results[(rtt, mode)] = {name: summary(raw[name]) for name in CLIENTS}
                    path.check()
            finally:
                path.close()
    except (RuntimeError, TimeoutError, ConnectionError) as e:
        sys.exit(f"browser_wan.py: {e}")
    finally:
        procs.stop_all()
        origins.close()
        shutil.rmtree(work, ignore_errors=True)
    text = table(results)
    split = first_byte_table(results)
    print(text + "\n\n" + split)
    if args.no_readme or args.quick:
        return
    body = (f"{SECTION}\n\n"
            f"`bash bench/browser_wan.sh` (also run by `make bench`): Debian's headless "
            f"Chromium loads pages of "
            f"{RESOURCES} resources (style sheets, scripts, images of 1–200 KiB) from {ORIGINS} "
            f"origins through each client over the WAN emulator of bench/wan.sh, alternating; "
            f"\"fresh\" is a new browser and profile per load, \"sequence\" {PAGES} different "
            f"pages of one site (the same {ORIGINS} origins) in one running browser, "
            f"\"sites\" {PAGES} pages of {PAGES} different sites ({ORIGINS} origins each) in "
            f"one running browser. {loads} loads per client and mode. Page load is "
            f"Navigation Timing's loadEventEnd; connect phase and time to first byte are "
            f"medians over the resources that came on a new connection (Resource Timing). "
            f"Every load was checked to have come whole through the tunnel it names.\n\n"
            f"Run {datetime.date.today().isoformat()}, {build_type(build)} build, "
            f"{CIPHER}.\n\n{text}\n\n"
            f"The same new connections' time to first byte, for answers whose body "
            f"(under {FIRST_FLIGHT_BODY} bytes) reaches the client in the server's first "
            f"flight and for larger ones, whose first chunk the client can decrypt only "
            f"once the server's second flight is in:\n\n{split}\n")
    write_readme(body, SECTION)


if __name__ == "__main__":
    main()
