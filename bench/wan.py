#!/usr/bin/env python3
"""Measures what a user feels through a distant server: the daemon
(embrix-host serve), as built and as built without warm connections, beside
ss-local, all in front of the same ss-server, with a real round trip between
the clients and the server.

Run through bench/wan.sh, which builds the delay program and starts this
inside a network namespace of its own (only loopback). Every packet to and
from ss-server's port goes through an NFQUEUE rule to wan_delay, which holds
it for half the round trip. The target server sits beside ss-server,
undelayed, as an origin close to the server would.

Usage (inside the namespace): wan.py --delay-program PATH
  --no-warm-host PATH [--quick] [--rtt 40,150] [--ciphers a,b] [--conns N] [--reps N] [--no-readme]
  [--trace FILE]
"""

import argparse
import datetime
import math
import os
import platform
import random
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_vs_sslocal import (  # noqa: E402
    CIPHERS, ROOT, Processes, Tunnel, build_type, connectable, cpu_model, free_port,
    wait_until, write_readme)

SECTION = "## WAN"
QUEUE = 0
REQUEST_SIZE = 300
ANSWER_SIZE = 1024
PAGE_WORKERS = 6
PAGE_OBJECTS = 60
# The most any one socket operation may wait: far above any round trip here.
IO_TIMEOUT = 20.0
# Ethernet's MTU on loopback, so TCP's slow start counts segments as it would
# on a real path (loopback's own 64 KiB MTU would hide it).
PATH_MTU = 1500


# --- the target server -------------------------------------------------------

class TargetHandler(socketserver.BaseRequestHandler):
    """Reads one request "GET /<bytes> ..." ending in a blank line and answers
    with that many bytes; on the speaking-first port, sends the answer at once.
    Then waits for the client to close."""

    def handle(self):
        sock = self.request
        sock.settimeout(IO_TIMEOUT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if self.server.speaks_first:
                size = ANSWER_SIZE
            else:
                size = self.read_request(sock)
            if size is None:
                return
            sock.sendall(b"a" * size)
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(65536):
                pass
        except OSError:
            pass

    @staticmethod
    def read_request(sock):
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 4096:
            chunk = sock.recv(4096)
            if not chunk:
                return None
            head += chunk
        try:
            return int(head.split(b" ", 2)[1].lstrip(b"/"))
        except (IndexError, ValueError):
            return None


class TargetServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, port, speaks_first):
        self.speaks_first = speaks_first
        super().__init__(("127.0.0.1", port), TargetHandler)


def serve_targets(port, first_port):
    """Runs as its own process, so the clients' timing shares no lock with it."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    servers = [TargetServer(port, False), TargetServer(first_port, True)]
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in servers]
    for t in threads:
        t.start()
    signal.sigwait({signal.SIGTERM, signal.SIGINT})


# --- the SOCKS5 client -------------------------------------------------------

def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"connection closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def request_for(size):
    head = f"GET /{size} HTTP/1.1\r\nHost: target\r\nX-Pad: ".encode()
    return head + b"p" * (REQUEST_SIZE - len(head) - 4) + b"\r\n\r\n"


def fetch(socks_port, target_port, size, send_request=True):
    """One fresh connection through the proxy: greeting, CONNECT, the request,
    the whole answer. Returns seconds from the start of the TCP connect to
    the CONNECT reply, the first answer byte and the last."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", socks_port), timeout=IO_TIMEOUT) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.sendall(b"\x05\x01\x00")
        if read_exact(sock, 2) != b"\x05\x00":
            raise ConnectionError("the proxy refused the greeting")
        sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1")
                     + target_port.to_bytes(2, "big"))
        head = read_exact(sock, 4)
        if head[1] != 0:
            raise ConnectionError(f"the proxy refused the CONNECT (reply {head[1]})")
        rest = {1: 6, 4: 18}.get(head[3])
        if rest is None:
            rest = read_exact(sock, 1)[0] + 2
        read_exact(sock, rest)
        replied = time.perf_counter()
        if send_request:
            sock.sendall(request_for(size))
        got = len(sock.recv(65536))
        if got == 0:
            raise ConnectionError("closed before the first answer byte")
        first = time.perf_counter()
        while got < size:
            chunk = sock.recv(262144)
            if not chunk:
                raise ConnectionError(f"closed after {got} of {size} answer bytes")
            got += len(chunk)
        last = time.perf_counter()
    return replied - start, first - start, last - start


# --- measures ----------------------------------------------------------------

def percentile(values, p):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p * len(ordered)) - 1)]


def first_byte_runs(clients, target_port, count, limit, send_request=True):
    """`count` fresh connections per client, sequential, the clients taking
    turns (and turns at going first), so both see the same moments."""
    samples = {name: [] for name, _ in clients}
    errors = {name: 0 for name, _ in clients}
    deadline = time.monotonic() + limit
    for i in range(count):
        if time.monotonic() > deadline:
            print(f"  time limit: {i} of {count} connections done", file=sys.stderr)
            break
        for name, port in (clients if i % 2 == 0 else clients[::-1]):
            try:
                samples[name].append(fetch(port, target_port, ANSWER_SIZE, send_request))
            except OSError as e:
                errors[name] += 1
                print(f"  {name}: {e}", file=sys.stderr)
    return samples, errors


def page_sizes():
    """Sixty objects from 1 KiB to 300 KiB, spread evenly on a log scale (many
    small ones, a few large ones), in a fixed shuffled order."""
    sizes = [round(1024 * 300 ** (i / (PAGE_OBJECTS - 1))) for i in range(PAGE_OBJECTS)]
    random.Random(19).shuffle(sizes)
    return sizes


def page_load(port, target_port, sizes, limit):
    """PAGE_WORKERS workers fetch every object, each on a new connection.
    Returns the total time and each object's time from connect to last byte."""
    lock = threading.Lock()
    queue = list(reversed(sizes))
    times, errors = [], []
    deadline = time.monotonic() + limit

    def worker():
        while time.monotonic() < deadline:
            with lock:
                if not queue:
                    return
                size = queue.pop()
            try:
                took = fetch(port, target_port, size)[2]
                with lock:
                    times.append(took)
            except OSError as e:
                with lock:
                    errors.append(str(e))

    start = time.perf_counter()
    workers = [threading.Thread(target=worker, daemon=True) for _ in range(PAGE_WORKERS)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    total = time.perf_counter() - start
    if queue:
        errors.append(f"time limit: {len(queue)} objects not fetched")
    return total, times, errors


def path_rtt(server_port, count=5):
    """The round trip the emulator gives: TCP connects straight to ss-server."""
    took = []
    for _ in range(count):
        start = time.perf_counter()
        socket.create_connection(("127.0.0.1", server_port), timeout=IO_TIMEOUT).close()
        took.append(time.perf_counter() - start)
    return statistics.median(took)


# --- the emulated path -------------------------------------------------------

def only_loopback():
    with open("/proc/net/dev") as f:
        names = [line.split(":", 1)[0].strip() for line in f.readlines()[2:]]
    return names == ["lo"]


def set_up_loopback():
    subprocess.run(["ip", "link", "set", "lo", "mtu", str(PATH_MTU), "up"], check=True)


def delay_port(port):
    """Sends both directions of the port's traffic through the queue. Without
    a program on the queue, packets pass undelayed (--queue-bypass)."""
    for side in ("--dport", "--sport"):
        subprocess.run(["iptables", "-w", "-A", "INPUT", "-i", "lo", "-p", "tcp", side,
                        str(port), "-j", "NFQUEUE", "--queue-num", str(QUEUE),
                        "--queue-bypass"], check=True)


def queue_drops():
    """Packets the kernel dropped on the queue (full, or not deliverable)."""
    try:
        with open("/proc/net/netfilter/nfnetlink_queue") as f:
            for line in f:
                fields = line.split()
                if int(fields[0]) == QUEUE:
                    return int(fields[5]) + int(fields[6])
    except (OSError, ValueError, IndexError):
        pass
    return 0


class DelayedPath:
    """wan_delay on the queue for one round trip; stopped on leaving."""

    def __init__(self, procs, program, rtt_ms, name, trace=None):
        # A log of its own: "ready" from an earlier one must not count.
        self.procs, self.trace = procs, trace
        self.log = os.path.join(procs.logdir, name + ".log")
        self.proc = procs.start(name, [
            program, "--queue", str(QUEUE), "--delay-us", str(rtt_ms * 500),
            "--seconds", "3600"] + (["--trace"] if trace else []))

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError("wan_delay exited: " + self.read_log())
            return "ready" in self.read_log()
        wait_until(ready, "wan_delay")

    def read_log(self):
        with open(self.log, errors="replace") as f:
            return f.read().strip()

    def check(self):
        if self.proc.poll() is not None:
            raise RuntimeError("wan_delay stopped during the run: " + self.read_log())

    def close(self):
        """Stops it; returns how many packets it failed to hold for the
        full time (let go early, or refused by the kernel)."""
        self.procs.stop(self.proc)
        if self.trace:
            with open(self.trace, "a") as f:
                f.write(self.read_log() + "\n")
        faults = 0
        for line in self.read_log().splitlines():
            if line.startswith("wan_delay"):
                print("  " + line, file=sys.stderr)
                counts = dict(w.split("=", 1) for w in line.split()[1:] if "=" in w)
                faults += sum(int(counts.get(k, 0)) for k in ("released_early", "verdict_errors"))
                faults += "packets lost" in line
        return faults


# --- the run -----------------------------------------------------------------

def count_in(low, high):
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number from {low} to {high}")
        return value
    return parse


def list_of(parse):
    def parse_list(text):
        return [parse(item) for item in text.split(",")]
    return parse_list


def cipher(name):
    if name not in CIPHERS:
        raise argparse.ArgumentTypeError(f"{name!r} is not one of {', '.join(CIPHERS)}")
    return name


class Plan:
    def __init__(self, args):
        self.rtts = args.rtt or ([40] if args.quick else [40, 150])
        self.ciphers = args.ciphers or (CIPHERS[:1] if args.quick else CIPHERS)
        self.conns = args.conns or (20 if args.quick else 200)
        self.first_conns = max(1, self.conns // 4)
        self.reps = args.reps or (1 if args.quick else 5)
        self.trace = args.trace


# The clients compared, as the table names them; the first two are ours.
DAEMON, NO_WARM, SS_LOCAL = "daemon", "daemon, no warm", "ss-local"
CLIENTS = (DAEMON, NO_WARM, SS_LOCAL)


def measure(tunnel, delay_program, procs, rtt_ms, plan, target_port, first_port, server_port):
    clients = [(DAEMON, tunnel.daemon_port), (NO_WARM, tunnel.no_warm_port),
               (SS_LOCAL, tunnel.sslocal_port)]
    rtt_s = rtt_ms / 1000
    path = DelayedPath(procs, delay_program, rtt_ms, f"wan_delay-{tunnel.cipher}-{rtt_ms}",
                       plan.trace)
    drops_before = queue_drops()
    try:
        result = {"path_rtt": path_rtt(server_port)}
        print(f"  path RTT {result['path_rtt'] * 1000:.1f} ms", file=sys.stderr)
        if result["path_rtt"] < 0.9 * rtt_s:
            raise RuntimeError(f"the path's round trip is {result['path_rtt'] * 1000:.1f} ms, "
                               f"not {rtt_ms} ms: packets pass wan_delay by")
        limit = plan.conns * 2 * (4 * rtt_s + 1) + 60
        result["ttfb"], result["ttfb_errors"] = first_byte_runs(
            clients, target_port, plan.conns, limit)
        path.check()
        result["first"], result["first_errors"] = first_byte_runs(
            clients, first_port, plan.first_conns, limit, send_request=False)
        path.check()
        sizes = page_sizes()
        pages = {name: [] for name, _ in clients}
        for rep in range(plan.reps):
            for name, port in (clients if rep % 2 == 0 else clients[::-1]):
                total, times, errors = page_load(port, target_port, sizes,
                                                  60 + PAGE_OBJECTS * 20 * rtt_s)
                for e in errors:
                    print(f"  page load {name}: {e}", file=sys.stderr)
                pages[name].append((total, times, len(errors)))
                print(f"  page load {name}: {total * 1000:.0f} ms", file=sys.stderr)
        path.check()
        result["pages"] = pages
    finally:
        faults = path.close()
    result["drops"] = queue_drops() - drops_before + faults
    return result


def summarise(result, rtt_ms):
    """Per client: the figures of the table, in milliseconds or round trips."""
    out = {}
    for name, samples in result["ttfb"].items():
        if not samples or not result["first"][name] or not any(
                times for _, times, _ in result["pages"][name]):
            raise RuntimeError(f"no connection through {name} succeeded at RTT {rtt_ms} ms")
        replies = [s[0] * 1000 for s in samples]
        firsts = [s[1] * 1000 for s in samples]
        speaks_first = [s[1] * 1000 for s in result["first"][name]]
        pages = result["pages"][name]
        objects = [t * 1000 for _, times, _ in pages for t in times]
        out[name] = {
            "reply_p50": statistics.median(replies),
            "ttfb_p50": statistics.median(firsts),
            "ttfb_p95": percentile(firsts, 0.95),
            "ttfb_rtts": statistics.median(firsts) / rtt_ms,
            "reply_rtts": statistics.median(replies) / rtt_ms,
            "first_p50": statistics.median(speaks_first),
            "page_total": statistics.median(total * 1000 for total, _, _ in pages),
            "object_p50": statistics.median(objects),
            "object_p95": percentile(objects, 0.95),
            "errors": (result["ttfb_errors"][name] + result["first_errors"][name]
                       + sum(e for _, _, e in pages)),
        }
    return out


# Each row: label, key, format, target ratios to ss-local (daemon, daemon
# without warm connections) and the round trips they apply to (None: all).
ROWS = [
    ("CONNECT reply, median (ms)", "reply_p50", "%.1f", (None, None), None),
    ("first answer byte, median (ms)", "ttfb_p50", "%.1f", (0.6, 1.0), None),
    ("first answer byte, p95 (ms)", "ttfb_p95", "%.1f", (None, None), None),
    ("first answer byte, median (RTT)", "ttfb_rtts", "%.2f", (None, None), None),
    ("target speaks first: first byte, median (ms)", "first_p50", "%.1f", (None, None), None),
    ("page load, total (ms)", "page_total", "%.0f", (0.8, None), [40]),
    ("page load, per object median (ms)", "object_p50", "%.1f", (None, None), None),
    ("page load, per object p95 (ms)", "object_p95", "%.1f", (None, None), None),
]


def ratio_cell(ours, theirs, key, target, applies):
    """The ratio, and against its target, if any: "0.52 (<= 0.6 pass)"."""
    # ss-local answers the CONNECT at once: that ratio says nothing.
    if not theirs or key == "reply_p50":
        return "-", True
    ratio = ours / theirs
    if target is None or not applies:
        return f"{ratio:.2f}", True
    # Judged as shown: a ratio that shows as 1.00 is parity, the difference
    # being below what the emulated path resolves (a few tenths of a ms).
    met = round(ratio, 2) <= target
    return f"{ratio:.2f} (<= {target:g} {'pass' if met else 'FAIL'})", met


def table(summaries):
    lines = [f"| Measure | RTT | Cipher | {DAEMON} | {NO_WARM} | {SS_LOCAL} | ratio | "
             "ratio, no warm |",
             "|---|---:|---|---:|---:|---:|---|---|"]
    for label, key, fmt, targets, rtts in ROWS:
        for (rtt_ms, cipher), s in sorted(summaries.items()):
            theirs = s[SS_LOCAL][key]
            applies = rtts is None or rtt_ms in rtts
            cells = [ratio_cell(s[name][key], theirs, key, target, applies)[0]
                     for name, target in zip((DAEMON, NO_WARM), targets)]
            lines.append(f"| {label} | {rtt_ms} ms | {cipher} | {fmt % s[DAEMON][key]} | "
                         f"{fmt % s[NO_WARM][key]} | {fmt % theirs} | {cells[0]} | {cells[1]} |")
    return "\n".join(lines)


def span(values, fmt="%.1f"):
    lo, hi = min(values), max(values)
    return fmt % lo if fmt % lo == fmt % hi else f"{fmt % lo}–{fmt % hi}"


def round_trip_note(summaries):
    lines = []
    for name in CLIENTS:
        every = [s[name] for s in summaries.values()]
        lines.append(
            f"- {name}: CONNECT reply after {span([e['reply_rtts'] for e in every])} RTT, "
            f"first answer byte after {span([e['ttfb_rtts'] for e in every])} RTT "
            "(from the start of the TCP connect to the proxy)")
    return "\n".join(lines)


def path_note(paths):
    return ", ".join(f"{rtt} ms → {span(values)} ms" for rtt, values in sorted(paths.items()))


def section(plan, build, command, text, notes, load_before):
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    rtts = " and ".join(f"{r} ms" for r in plan.rtts)
    answer_kib = ANSWER_SIZE // 1024
    return f"""{SECTION}

`bench/wan.sh` (run by `make bench`; `--quick` for a short run, `--help`
for the options) puts a real round trip between the SOCKS5 clients and
`ss-server` on one machine. It runs in a network namespace of its own with
only loopback up, at MTU {PATH_MTU} so that slow start counts segments as on
a real path. An iptables NFQUEUE rule hands every packet to and from
`ss-server`'s port to `bench/wan_delay.c`, which holds each for half the
round trip and lets them go in order, so every handshake, request and
answer between client and server pays the round trip. The rule sits on
loopback's input side, where the sending socket no longer owns the packet
(held on the output side, packets count against TCP's small-queue limit and
throttle the sender), and `wan_delay` runs at real-time priority, so a busy
machine does not stretch the delay. The target server sits beside
`ss-server`, undelayed. The daemon (`embrix-host serve`), the daemon built
without warm connections to the server (`-DEMBRIX_WARM_CONNECTIONS=OFF`,
which `bench/wan.sh` builds in `build-nowarm`) and `ss-local`
(`--no-delay`) run side by side in front of the same `ss-server`, at RTT
{rtts}, for {", ".join(plan.ciphers)}:

- first answer byte: {plan.conns} sequential fresh connections per client,
  the three taking turns: TCP connect to the proxy, greeting, CONNECT, a
  {REQUEST_SIZE}-byte request, the first byte of a {answer_kib} KiB answer;
  timed from the start of the connect, also to the CONNECT reply;
- target speaks first: {plan.first_conns} such connections where the client
  sends nothing and the target sends {answer_kib} KiB at once, so each
  client's wait for first data before it sends the request header shows;
- page load: {PAGE_WORKERS} workers fetch {PAGE_OBJECTS} objects of 1 KiB to
  300 KiB (log-spread), each on a new connection; {plan.reps} loads per
  client, alternating; the total is the median load, the per-object figures
  pool every object of every load (connect to last byte).

The ratios are to ss-local, with their targets: first answer byte at most
0.6 with warm connections and at most 1.0 without, page load at RTT 40 ms
at most 0.8 with them. A ratio is judged as shown, to two decimals:
1.00 is parity, a difference below what the emulated path resolves.

{when}, Linux {platform.release()}, {cpu_model()}, {os.cpu_count()} CPUs
(load average {load_before:.1f} at the start), {build_type(build)} build,
`{command}`:

{text}

{notes}
"""


def run(plan, build, host, no_warm_host, delay_program):
    summaries, paths, drops, errors = {}, {}, 0, 0
    work = tempfile.mkdtemp(prefix="embrix-wan-")
    procs = Processes(work)
    try:
        target_port, first_port = free_port(), free_port()
        procs.start("target", [sys.executable, os.path.abspath(__file__), "--serve-targets",
                               str(target_port), str(first_port)])
        wait_until(lambda: connectable(target_port) and connectable(first_port), "the target")
        for cipher in plan.ciphers:
            print(f"{cipher}:", file=sys.stderr)
            tunnel = Tunnel(procs, work, host, cipher)
            tunnel.no_warm, tunnel.no_warm_port = tunnel.add_daemon(work, no_warm_host, "nowarm")
            server_port = tunnel.server_port
            delay_port(server_port)
            for rtt_ms in plan.rtts:
                print(f" RTT {rtt_ms} ms:", file=sys.stderr)
                result = measure(tunnel, delay_program, procs, rtt_ms, plan, target_port,
                                 first_port, server_port)
                summaries[(rtt_ms, cipher)] = summarise(result, rtt_ms)
                paths.setdefault(rtt_ms, []).append(result["path_rtt"] * 1000)
                drops += result["drops"]
                errors += sum(s["errors"] for s in summaries[(rtt_ms, cipher)].values())
            for proc in (tunnel.sslocal, tunnel.no_warm, tunnel.daemon, tunnel.server):
                procs.stop(proc)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    notes = (f"Round trips, medians over every RTT and cipher:\n\n{round_trip_note(summaries)}\n\n"
             f"TCP connect straight to `ss-server` (the path's own round trip): "
             f"{path_note(paths)}; packets dropped or not held the full time: {drops}.")
    return summaries, notes, errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delay-program", help="the built wan_delay")
    parser.add_argument("--no-warm-host", help="embrix-host built without warm connections")
    parser.add_argument("--quick", action="store_true",
                        help="RTT 40 ms, one cipher, 20 connections, one page load each; "
                        "leaves bench/README.md alone")
    parser.add_argument("--rtt", type=list_of(count_in(1, 1000)),
                        help="round trips in ms, comma-separated (40,150)")
    parser.add_argument("--ciphers", type=list_of(cipher),
                        help="comma-separated (" + ",".join(CIPHERS) + ")")
    parser.add_argument("--conns", type=count_in(1, 10000), default=0,
                        help="first-byte connections per client (200)")
    parser.add_argument("--reps", type=count_in(1, 100), default=0,
                        help="page loads per client (5)")
    parser.add_argument("--no-readme", action="store_true", help="print only")
    parser.add_argument("--trace", help="append every delayed packet (time, ports, flags) "
                        "to this file")
    parser.add_argument("--serve-targets", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve_targets:
        serve_targets(*args.serve_targets)
        return
    if (not args.delay_program or not args.no_warm_host or sys.argv[1] != "--delay-program"
            or sys.argv[3] != "--no-warm-host"):
        parser.error("--delay-program PATH --no-warm-host PATH come first "
                     "(bench/wan.sh builds both)")
    if not only_loopback():
        sys.exit("wan.py changes iptables rules and so runs only in a network namespace "
                 "of its own; start it through bench/wan.sh")
    build = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"))
    host = os.path.join(build, "embrix-host")
    for program in (host, args.no_warm_host):
        if not os.access(program, os.X_OK):
            sys.exit(f"no {program}; build first (make build)")
    for tool in ("ss-server", "ss-local", "iptables", "ip"):
        if not shutil.which(tool):
            sys.exit(f"{tool} missing (bench/wan.sh installs it)")
    for signo in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signo, lambda *_: sys.exit(1))
    plan = Plan(args)
    set_up_loopback()
    load_before = os.getloadavg()[0]
    try:
        summaries, notes, errors = run(plan, build, host, args.no_warm_host, args.delay_program)
    except RuntimeError as e:
        sys.exit(f"wan.py: {e}")
    text = table(summaries)
    print(text)
    print()
    print(notes)
    if errors:
        # A figure made of fewer connections than planned is not one to keep.
        sys.exit(f"wan.py: {errors} connections failed (see above); bench/README.md unchanged")
    if not (args.no_readme or args.quick):
        command = " ".join(["bash bench/wan.sh"] + sys.argv[5:])
        write_readme(section(plan, build, command, text, notes, load_before), SECTION)
        print("written to bench/README.md", file=sys.stderr)


if __name__ == "__main__":
    main()
