#!/usr/bin/env python3
"""Soak of the tunnel daemon (embrix-host serve): connections churn through it
at a steady rate for a long time, and its memory, descriptors and CPU are
sampled every 10 s. Run through bench/soak.sh, which installs gnuplot.

Usage: bench/soak.py [--minutes N] [--rate R] [--no-readme]
  BUILD_DIR (default build) holds embrix-host and embrix-faulty-ss.

Everything runs on 127.0.0.1 under a temporary HOME:

  clients (this script) -> daemon -> embrix-faulty-ss -> ss-server -> echo (this script)

The faulty server passes proper sessions unread to the loopback ss-server
(same key) and misbehaves on the connections whose target names a fault.
Each second `rate` connections start, a mix of short exchanges, bulk
transfers, idle connections that wake up now and then, and a few faulty
ones. The pass line: after the warm-up, the least-squares slope of RSS and
of descriptors over the rest of the run (the last 20 minutes of the default
30) moves them by no more than the noise around the line; no proper
connection fails, each faulty one ends as it should, and the daemon logs
nothing but the lines the faults call for.

Writes bench/soak.png and, unless --no-readme, a section "## Soak" of
bench/README.md. Every process started here is stopped by PID at the end.
"""

import argparse
import asyncio
import base64
import datetime
import hashlib
import os
import platform
import random
import re
import resource
import secrets
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "bench", "README.md")
PLOT = os.path.join(ROOT, "bench", "soak.png")
SECTION = "## Soak"
CIPHER = "aes-128-gcm"
SAMPLE_EVERY = 10.0
MIB = 1 << 20

# Share of new connections per kind (the rest are short).
BULK, IDLE, FAULTY = 0.05, 0.15, 0.05
BULK_BYTES = 2 * MIB
IDLE_HOLD = (10.0, 40.0)       # seconds an idle connection stays open
IDLE_WAKEUPS = 2               # exchanges while it is held
STALL_PATIENCE = 3.0           # a client waits this long for a stalled server

FAULTS = ["never-read", "stall-after-header", "close-after-salt", "wrong-salt",
          "corrupt-tag", "half-chunk", "drip", "reset-mid-chunk", "flood",
          "zero-chunk"]

# What the daemon logs ("[E]: server: " and this) for each fault; None: nothing.
CLIENT_GONE = r"failed to read payload: read: (connection reset by peer|broken pipe)"
FAULT_LOG = {
    "never-read": CLIENT_GONE,
    "stall-after-header": CLIENT_GONE,
    "close-after-salt": None,
    "wrong-salt": r"failed to read payload size: failed to decrypt: message authentication failed",
    "corrupt-tag": r"failed to decrypt: message authentication failed",
    "half-chunk": r"unexpected EOF",
    "drip": None,
    "reset-mid-chunk": r"read tcp( 127\.0\.0\.1:[0-9]+)?: connection reset by peer",
    "flood": r"(write: (broken pipe|connection reset by peer)|" + CLIENT_GONE + ")",
    "zero-chunk": None,
}
# What reaches the client of the faults that answer properly.
FAULT_ANSWER = {"drip": b"drip", "zero-chunk": b"after an empty chunk"}


class Processes:
    """Every process started here, stopped by PID at the end."""

    def __init__(self, logdir):
        self.logdir, self.running = logdir, []

    def start(self, name, argv, env=None, stdout=None):
        log = open(os.path.join(self.logdir, name + ".log"), "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                stdout=stdout or log, stderr=log, env=env)
        log.close()
        self.running.append(proc)
        return proc

    def stop_all(self):
        for proc in reversed(self.running):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, what, timeout=15.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    sys.exit(f"{what} did not come up")


def connectable(port):
    try:
        with socket.create_connection(("127.0.0.1", port), 0.5):
            return True
    except OSError:
        return False


# ---- What the daemon costs --------------------------------------------------

class Meter:
    def __init__(self, pid):
        self.pid, self.tick = pid, os.sysconf("SC_CLK_TCK")
        self.last = None

    def cpu_seconds(self):
        with open(f"/proc/{self.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / self.tick

    def rss_kib(self):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return -1

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def sample(self, t):
        now, cpu = time.monotonic(), self.cpu_seconds()
        percent = 0.0
        if self.last:
            percent = 100.0 * (cpu - self.last[1]) / max(now - self.last[0], 1e-6)
        self.last = (now, cpu)
        return {"t": t, "rss": self.rss_kib(), "fds": self.fds(), "cpu": percent}


# ---- Clients -------------------------------------------------------------------

def socks_request(host, port):
    try:
        addr = b"\x01" + socket.inet_aton(host)
    except OSError:
        addr = b"\x03" + bytes([len(host)]) + host.encode()
    return b"\x05\x01\x00" + b"\x05\x01\x00" + addr + struct.pack(">H", port)


async def open_through(daemon_port, host, port):
    reader, writer = await asyncio.open_connection("127.0.0.1", daemon_port)
    writer.write(socks_request(host, port))
    reply = await reader.readexactly(12)
    if reply[1] != 0 or reply[3] != 0:
        writer.close()
        raise ConnectionError(f"SOCKS reply {reply[3]}")
    return reader, writer


def abort(writer):
    sock = writer.get_extra_info("socket")
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def exchange(reader, writer, payload):
    writer.write(payload)
    await writer.drain()
    got = await reader.readexactly(len(payload))
    return got == payload


# No half-close: ss-server ends both directions as soon as its client ends one.
async def short(daemon_port, echo_port, rng):
    reader, writer = await open_through(daemon_port, "127.0.0.1", echo_port)
    try:
        return await exchange(reader, writer, rng.randbytes(64))
    finally:
        writer.close()


async def bulk(daemon_port, echo_port, rng):
    reader, writer = await open_through(daemon_port, "127.0.0.1", echo_port)
    try:
        sent, received = hashlib.sha256(), hashlib.sha256()

        async def send():
            left = BULK_BYTES
            while left:
                piece = rng.randbytes(min(left, 64 * 1024))
                sent.update(piece)
                writer.write(piece)
                await writer.drain()
                left -= len(piece)

        async def receive():
            total = 0
            while total < BULK_BYTES:
                piece = await reader.read(64 * 1024)
                if not piece:
                    break
                received.update(piece)
                total += len(piece)
            return total

        _, total = await asyncio.gather(send(), receive())
        return total == BULK_BYTES and sent.digest() == received.digest()
    finally:
        writer.close()


async def idle(daemon_port, echo_port, rng):
    reader, writer = await open_through(daemon_port, "127.0.0.1", echo_port)
    try:
        hold = rng.uniform(*IDLE_HOLD)
        for _ in range(IDLE_WAKEUPS):
            if not await exchange(reader, writer, rng.randbytes(16)):
                return False
            await asyncio.sleep(hold / IDLE_WAKEUPS)
        return await exchange(reader, writer, rng.randbytes(16))
    finally:
        writer.close()


async def read_to_end(reader, limit, patience):
    """The first bytes read, and how it ended: 'closed', 'reset' or 'open'."""
    first, total = b"", 0
    end = time.monotonic() + patience
    while total < limit:
        try:
            piece = await asyncio.wait_for(reader.read(64 * 1024), end - time.monotonic())
        except asyncio.TimeoutError:
            return first, "open"
        except ConnectionError:
            return first, "reset"
        if not piece:
            return first, "closed"
        first += piece[:max(0, 64 - len(first))]
        total += len(piece)
    return first, "open"


async def faulty(daemon_port, fault, rng):
    """True when the fault ended as it should, seen from the client."""
    reader, writer = await open_through(daemon_port, fault + ".fault.test", 80)
    try:
        writer.write(b"GET / HTTP/1.0\r\n\r\n")
        if fault in ("never-read", "stall-after-header"):
            data, end = await read_to_end(reader, 1 << 30, STALL_PATIENCE)
            if end != "open" or data:
                return False
            # A browser gives up with a plain close (the daemon learns that
            # the client has gone from its keep-alive probe once the system
            # has forgotten the connection) or with a reset.
            if rng.random() < 0.5:
                abort(writer)
            return True
        if fault == "flood":
            data, end = await read_to_end(reader, 256 * 1024, 10.0)
            await asyncio.sleep(2.0)  # reads nothing meanwhile; then leaves data unread
            abort(writer)
            return end == "open" and data.startswith(b"fffff")
        data, end = await read_to_end(reader, 1 << 20, 15.0)
        return end == "closed" and data == FAULT_ANSWER.get(fault, b"")
    finally:
        writer.close()


class Load:
    def __init__(self, daemon_port, echo_port, rate):
        self.daemon_port, self.echo_port, self.rate = daemon_port, echo_port, rate
        self.rng = random.Random(20261217)
        self.tasks = set()
        self.done = {}    # kind -> [ok, failed]
        self.errors = []  # the first few failures, for the report
        self.fault_turn = 0
        self.logging_faults = 0  # faulty connections after which a log line is due

    def pick(self):
        x = self.rng.random()
        if x < FAULTY:
            fault = FAULTS[self.fault_turn % len(FAULTS)]
            self.fault_turn += 1
            if FAULT_LOG[fault]:
                self.logging_faults += 1
            return fault, faulty(self.daemon_port, fault, self.rng)
        if x < FAULTY + BULK:
            return "bulk", bulk(self.daemon_port, self.echo_port, self.rng)
        if x < FAULTY + BULK + IDLE:
            return "idle", idle(self.daemon_port, self.echo_port, self.rng)
        return "short", short(self.daemon_port, self.echo_port, self.rng)

    async def one(self, kind, work):
        try:
            ok = await asyncio.wait_for(work, 120.0)
        except Exception as e:  # any failure of a connection counts
            ok = False
            if len(self.errors) < 20:
                self.errors.append(f"{kind}: {type(e).__name__}: {e}")
        tally = self.done.setdefault(kind, [0, 0])
        tally[0 if ok else 1] += 1
        if not ok and len(self.errors) < 20:
            self.errors.append(f"{kind}: wrong outcome")

    async def run(self, seconds):
        start = time.monotonic()
        n = 0
        while time.monotonic() - start < seconds:
            n += 1
            delay = start + n / self.rate - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            kind, work = self.pick()
            task = asyncio.ensure_future(self.one(kind, work))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)

    async def drain(self):
        while self.tasks:
            await asyncio.wait(list(self.tasks))


async def echo_server():
    async def serve(reader, writer):
        try:
            while True:
                piece = await reader.read(64 * 1024)
                if not piece:
                    break
                writer.write(piece)
                await writer.drain()
            writer.write_eof()
            await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()
    return await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)


# ---- The run ---------------------------------------------------------------------

def start_chain(procs, build, work):
    password = secrets.token_urlsafe(12)
    ss_port = free_port()
    procs.start("ss-server", ["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", password,
                              "-m", CIPHER, "-n", "16384", "--no-delay"])
    wait_until(lambda: connectable(ss_port), "ss-server")
    faulty_out = open(os.path.join(work, "faulty.port"), "wb")
    procs.start("faulty-ss", [os.path.join(build, "embrix-faulty-ss"), CIPHER, password,
                              str(ss_port)], stdout=faulty_out)
    faulty_out.close()

    def faulty_port():
        text = open(os.path.join(work, "faulty.port")).read()
        m = re.search(r"port (\d+)", text)
        return int(m.group(1)) if m else None
    fport = wait_until(faulty_port, "embrix-faulty-ss")
    userinfo = base64.urlsafe_b64encode(f"{CIPHER}:{password}".encode()).decode().rstrip("=")
    key_file, state_file = os.path.join(work, "soak.key"), os.path.join(work, "state.json")
    with open(key_file, "w") as f:
        f.write(f"ss://{userinfo}@127.0.0.1:{fport}\n")
    home = os.path.join(work, "home")
    os.makedirs(home)
    daemon = procs.start("daemon", [os.path.join(build, "embrix-host"), "serve", "--listen",
                                    "127.0.0.1:0", "--key-file", key_file,
                                    "--state-file", state_file],
                         env=dict(os.environ, HOME=home))

    def port():
        if daemon.poll() is not None:
            sys.exit("the daemon ended at start; see " + os.path.join(work, "daemon.log"))
        try:
            import json
            return json.load(open(state_file))["port"]
        except (OSError, ValueError, KeyError):
            return None
    return daemon, wait_until(port, "the daemon")


def slope_check(samples, key, floor):
    """Growth over the window by the least-squares line, the noise around
    the line, and whether the growth stays within max(2 x noise, floor)."""
    xs = [s["t"] for s in samples]
    ys = [s[key] for s in samples]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    sxx = sum((x - mx) ** 2 for x in xs) or 1.0
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    residuals = [y - (my + slope * (x - mx)) for x, y in zip(xs, ys)]
    noise = statistics.pstdev(residuals)
    growth = slope * (xs[-1] - xs[0])
    return growth, noise, abs(growth) <= max(2 * noise, floor)


def error_lines(log_path):
    with open(log_path, errors="replace") as f:
        return [m.group(1) for m in re.finditer(r"\[E\]: (.*)", f.read())]


def check_log(lines):
    """The lines that no fault explains."""
    allowed = [re.compile(p) for p in FAULT_LOG.values() if p]
    stray = [l for l in lines
             if not (l.startswith("server: ") and any(p.fullmatch(l[8:]) for p in allowed))]
    return stray


def plot(samples, path, warmup_s):
    data = path + ".dat"
    with open(data, "w") as f:
        for s in samples:
            f.write(f"{s['t'] / 60:.3f} {s['rss'] / 1024:.2f} {s['fds']} {s['cpu']:.1f} {s['live']}\n")
    script = f"""
set terminal pngcairo size 1000,800 noenhanced font ",10"
set output "{path}"
set multiplot layout 3,1 title "embrix-host serve under churn (10 s samples)"
set grid
set xlabel "minutes"
set arrow from {warmup_s / 60:.2f}, graph 0 to {warmup_s / 60:.2f}, graph 1 nohead dt 2
set ylabel "RSS (MiB)"
set yrange [0:*]
plot "{data}" using 1:2 with lines lw 2 title "RSS"
set ylabel "count"
plot "{data}" using 1:3 with lines lw 2 title "descriptors", "{data}" using 1:5 with lines title "client connections open"
set ylabel "CPU (% of one core)"
plot "{data}" using 1:4 with lines title "CPU"
unset multiplot
"""
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        # pngcairo is in gnuplot-nox on Debian; fall back to the plain png terminal.
        script = script.replace("pngcairo size 1000,800 noenhanced font \",10\"",
                                "png size 1000,800")
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    os.remove(data)


def write_readme(text):
    with open(README) as f:
        readme = f.read()
    start = readme.find(SECTION + "\n")
    if start < 0:
        readme = readme.rstrip("\n") + "\n\n" + text
    else:
        end = readme.find("\n## ", start + len(SECTION))
        readme = readme[:start] + text + (readme[end + 1:] if end >= 0 else "")
    with open(README, "w") as f:
        f.write(readme)


def report(args, samples, load, warmup_s, checks, stray, log_count, idle_fds, final_fds):
    started = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    total = sum(ok + bad for ok, bad in load.done.values())
    proper = {k: v for k, v in load.done.items() if k in ("short", "bulk", "idle")}
    faults = {k: v for k, v in load.done.items() if k in FAULTS}
    failed_proper = sum(v[1] for v in proper.values())
    failed_faults = sum(v[1] for v in faults.values())
    lines_ok = not stray and log_count == load.logging_faults
    verdict = all(c[4] for c in checks) and failed_proper == 0 and failed_faults == 0 \
        and lines_ok and final_fds <= idle_fds
    window_min = args.minutes - warmup_s / 60
    lines = [
        SECTION, "",
        "`bench/soak.sh [--minutes N] [--rate R]` (default 30 minutes, 20 new",
        "connections a second; `BUILD_DIR` selects the build) runs the daemon in",
        "front of `embrix-faulty-ss` (the faulty server of the tests as a program),",
        "which passes proper sessions unread to a loopback `ss-server` and misbehaves",
        "on connections whose target names a fault. New connections start at a steady",
        f"rate: {100 * (1 - BULK - IDLE - FAULTY):.0f}% short (64 B echoed), "
        f"{100 * BULK:.0f}% bulk ({BULK_BYTES // MIB} MiB each way,",
        f"SHA-256 checked), {100 * IDLE:.0f}% idle (held {IDLE_HOLD[0]:.0f}-{IDLE_HOLD[1]:.0f} s, "
        f"{IDLE_WAKEUPS + 1} small exchanges) and {100 * FAULTY:.0f}% faulty",
        "(the ten faults in turn; a client gives up on a stalled server after",
        f"{STALL_PATIENCE:.0f} s, half of them with a plain close, which the daemon learns",
        "of from its keep-alive probe once the system has dropped the client's side).",
        "The daemon's RSS, descriptors and CPU are sampled every 10 s. Pass line: after",
        "the warm-up, the least-squares growth of RSS and descriptors over the rest of",
        "the run is within max(2 x the noise around the line, a floor of 1 MiB / 8",
        "descriptors); no proper connection fails; each faulty one ends as it should;",
        "the daemon logs only the lines the faults call for; after the load, its",
        "descriptors return to the idle count.",
        "",
        f"{started}, {args.minutes} minutes at {args.rate}/s, Linux {platform.release()}, "
        f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the end:",
        "",
        "![soak](soak.png)",
        "",
        "| Measure | Value | |",
        "|---|---|---|",
        f"| connections | {total} ({', '.join(f'{k} {v[0] + v[1]}' for k, v in sorted(load.done.items()) if k in proper)}, faulty {sum(v[0] + v[1] for v in faults.values())}) | |",
        f"| proper connections failed | {failed_proper} | {'pass' if failed_proper == 0 else 'FAIL'} |",
        f"| faulty connections that ended otherwise than they should | {failed_faults} | {'pass' if failed_faults == 0 else 'FAIL'} |",
        f"| daemon log lines, none unexplained | {log_count} for {load.logging_faults} faults that log; {len(stray)} unexplained | {'pass' if lines_ok else 'FAIL'} |",
    ]
    for name, unit, growth, noise, ok in checks:
        unit = " " + unit if unit else ""
        lines.append(f"| {name} growth over the last {window_min:.0f} min (least squares) | "
                     f"{growth:+.1f}{unit} (noise {noise:.1f}{unit}) | {'pass' if ok else 'FAIL'} |")
    loaded = [s for s in samples if warmup_s <= s["t"] <= args.minutes * 60 + 1]
    rss = [s["rss"] for s in loaded]
    cpu = [s["cpu"] for s in loaded]
    fds = [s["fds"] for s in loaded]
    lines += [
        f"| RSS after warm-up, min / median / max | {min(rss) / 1024:.1f} / {statistics.median(rss) / 1024:.1f} / {max(rss) / 1024:.1f} MiB | |",
        f"| descriptors after warm-up, min / median / max | {min(fds)} / {statistics.median(fds):.0f} / {max(fds)} | |",
        f"| CPU after warm-up, mean / max (% of one core) | {statistics.fmean(cpu):.1f} / {max(cpu):.1f} | |",
        f"| descriptors when idle, before / after the run | {idle_fds} / {final_fds} | {'pass' if final_fds <= idle_fds else 'FAIL'} |",
        f"| result | | {'PASS' if verdict else 'FAIL'} |",
        "",
        "Every 5 minutes:",
        "",
        "| minute | RSS (MiB) | descriptors | open client connections | CPU (%) |",
        "|---:|---:|---:|---:|---:|",
    ]
    for s in samples:
        if int(s["t"]) % 300 < SAMPLE_EVERY or s is samples[-1]:
            lines.append(f"| {s['t'] / 60:.1f} | {s['rss'] / 1024:.1f} | {s['fds']} | "
                         f"{s['live']} | {s['cpu']:.1f} |")
    if load.errors:
        lines += ["", "First failures: " + "; ".join(load.errors[:5])]
    if stray:
        lines += ["", "Unexplained log lines: " + "; ".join(sorted(set(stray))[:5])]
    return "\n".join(lines) + "\n", verdict


async def soak(args, daemon, daemon_port, workdir):
    server = await echo_server()
    echo_port = server.sockets[0].getsockname()[1]
    meter = Meter(daemon.pid)
    load = Load(daemon_port, echo_port, args.rate)
    idle_fds = meter.fds()
    meter.sample(0)
    samples = []
    start = time.monotonic()
    run = asyncio.ensure_future(load.run(args.minutes * 60))

    while not run.done():
        await asyncio.sleep(start + (len(samples) + 1) * SAMPLE_EVERY - time.monotonic())
        if daemon.poll() is not None:
            sys.exit("the daemon ended; see " + os.path.join(workdir, "daemon.log"))
        s = meter.sample(time.monotonic() - start)
        s["live"] = len(load.tasks)
        samples.append(s)
        print(f"{s['t'] / 60:5.1f} min  RSS {s['rss'] / 1024:6.1f} MiB  fds {s['fds']:5d}  "
              f"CPU {s['cpu']:5.1f}%  open {s['live']:4d}  "
              f"done {sum(a + b for a, b in load.done.values())}  "
              f"failed {sum(b for a, b in load.done.values())}", flush=True)
    await run
    await load.drain()
    # Stalled servers whose clients closed plainly are let go once the keep-alive
    # probe finds the client gone: up to the system's FIN-WAIT-2 time (60 s)
    # plus one 15 s keep-alive period.
    end = time.monotonic() + 120
    while meter.fds() > idle_fds and time.monotonic() < end:
        await asyncio.sleep(1)
    final_fds = meter.fds()
    server.close()
    return samples, load, idle_fds, final_fds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--minutes", type=float, default=30)
    parser.add_argument("--rate", type=float, default=20, help="new connections per second")
    parser.add_argument("--no-readme", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    for tool in ("embrix-host", "embrix-faulty-ss"):
        if not os.access(os.path.join(build, tool), os.X_OK):
            sys.exit(f"{build}/{tool} missing: build first (cmake --build {build})")
    if not shutil.which("ss-server"):
        sys.exit("ss-server missing (scripts/deps.sh installs shadowsocks-libev)")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    # Warm-up: a third of the run, at most 10 minutes.
    warmup_s = min(600.0, args.minutes * 60 / 3)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    with tempfile.TemporaryDirectory(prefix="embrix-soak-") as work:
        procs = Processes(work)
        try:
            daemon, daemon_port = start_chain(procs, build, work)
            samples, load, idle_fds, final_fds = asyncio.run(
                soak(args, daemon, daemon_port, work))
            if daemon.poll() is not None:
                sys.exit("the daemon ended; see its log")
            lines = error_lines(os.path.join(work, "daemon.log"))
            stray = check_log(lines)
            # The samples under load after the warm-up; the drain after it is left out.
            window = [s for s in samples if warmup_s <= s["t"] <= args.minutes * 60 + 1]
            checks = []
            for name, key, unit, floor, scale in (("RSS", "rss", "MiB", 1024, 1024),
                                                  ("descriptors", "fds", "", 8, 1)):
                growth, noise, ok = slope_check(window, key, floor)
                checks.append((name, unit, growth / scale, noise / scale, ok))
            plot(samples, PLOT, warmup_s)
            text, verdict = report(args, samples, load, warmup_s, checks, stray,
                                   len(lines), idle_fds, final_fds)
            print()
            print(text)
            if not args.no_readme:
                write_readme(text)
                print(f"wrote {README} and {PLOT}")
            return 0 if verdict else 1
        finally:
            procs.stop_all()


if __name__ == "__main__":
    sys.exit(main())
