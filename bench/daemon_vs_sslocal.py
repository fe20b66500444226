#!/usr/bin/env python3
"""Measures the tunnel daemon (embrix-host serve) beside ss-local, both in
front of the same loopback ss-server, in one run, for each cipher family:
single-connection throughput each way, client CPU per GiB, CPU and latency
of short connections, and resident memory per idle connection.

Usage: bench/daemon_vs_sslocal.py [--quick] [--reps N] [--no-readme]
  BUILD_DIR (default build) holds embrix-host and embrix-socks-load.

Prints one table and writes it into bench/README.md, section
"Daemon versus ss-local". Everything runs on 127.0.0.1 under a temporary
HOME; every process started here is stopped by PID on the way out.
"""

import argparse
import base64
import datetime
import json
import os
import platform
import re
import resource
import secrets
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "bench", "README.md")
SECTION = "## Daemon versus ss-local"
CIPHERS = ["aes-128-gcm", "chacha20-ietf-poly1305"]
GIB = 1 << 30
MIB = 1 << 20
# Descriptors the Shadowsocks processes may hold: two per held connection.
SS_NOFILE = 8192
# The daemon starts with the common default and must raise its own limit.
DAEMON_SOFT_NOFILE = 1024


class Processes:
    """Every process started by the benchmark, stopped by PID at the end."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.running = []

    def start(self, name, argv, env=None, preexec=None):
        log = open(os.path.join(self.logdir, name + ".log"), "ab")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT, env=env,
                                preexec_fn=preexec)
        log.close()
        self.running.append(proc)
        return proc

    def stop(self, proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc in self.running:
            self.running.remove(proc)

    def stop_all(self):
        for proc in reversed(list(self.running)):
            self.stop(proc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, what, limit=8.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for " + what)


def connectable(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.2).close()
        return True
    except OSError:
        return False


# The CPUs of a virtual machine need not run at one speed (on the machine
# this was written on one ran a third slower than the other), so both clients
# run on the same CPU, and the server and the load generator on the others.
_CPUS = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
CLIENT_CPUS = set(_CPUS[:1])
OTHER_CPUS = set(_CPUS[1:]) or CLIENT_CPUS


def pin(cpus):
    if cpus and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, cpus)


def pin_client():
    pin(CLIENT_CPUS)


def pin_other():
    pin(OTHER_CPUS)


def unpin():
    pin(set(_CPUS))


def place(pids, cpus):
    """Moves every thread of each process onto `cpus`."""
    if not cpus or not hasattr(os, "sched_setaffinity"):
        return
    for pid in pids:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                os.sched_setaffinity(int(tid), cpus)
            except OSError:
                pass  # a thread that has just ended


def lower_nofile():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(DAEMON_SOFT_NOFILE, hard), hard))
    pin_client()


class Tunnel:
    """One ss-server and, in front of it, the daemon and ss-local."""

    def __init__(self, procs, work, host, cipher):
        self.procs, self.cipher = procs, cipher
        password = self.password = secrets.token_urlsafe(18)
        server_port = self.server_port = free_port()
        self.server = procs.start("ss-server-" + cipher, [
            "ss-server", "-s", "127.0.0.1", "-p", str(server_port), "-k", password,
            "-m", cipher, "-n", str(SS_NOFILE), "--no-delay"], preexec=pin_other)
        wait_until(lambda: connectable(server_port), "ss-server")
        self.daemon, self.daemon_port = self._start_daemon(work, host, password, server_port)
        local_port = free_port()
        self.sslocal = procs.start("ss-local-" + cipher, [
            "ss-local", "-s", "127.0.0.1", "-p", str(server_port), "-b", "127.0.0.1",
            "-l", str(local_port), "-k", password, "-m", cipher, "-n", str(SS_NOFILE),
            "--no-delay"], preexec=pin_client)
        wait_until(lambda: connectable(local_port), "ss-local")
        self.sslocal_port = local_port

    def add_daemon(self, work, host, variant):
        """Another daemon (another build) in front of the same ss-server."""
        return self._start_daemon(work, host, self.password, self.server_port, "-" + variant)

    def _start_daemon(self, work, host, password, server_port, variant=""):
        userinfo = base64.urlsafe_b64encode(
            f"{self.cipher}:{password}".encode()).decode().rstrip("=")
        key_file = os.path.join(work, f"key-{self.cipher}{variant}")
        state_file = os.path.join(work, f"state-{self.cipher}{variant}.json")
        with open(key_file, "w") as f:
            f.write(f"ss://{userinfo}@127.0.0.1:{server_port}\n")
        env = dict(os.environ, HOME=os.path.join(work, "home"))
        os.makedirs(env["HOME"], exist_ok=True)
        proc = self.procs.start("daemon-" + self.cipher + variant, [
            host, "serve", "--listen", "127.0.0.1:0", "--key-file", key_file,
            "--state-file", state_file], env=env, preexec=lower_nofile)

        def port():
            if proc.poll() is not None:
                raise RuntimeError("daemon exited with status %d" % proc.returncode)
            try:
                with open(state_file) as f:
                    return json.load(f)["port"]
            except (OSError, ValueError, KeyError):
                return None
        return proc, wait_until(port, "the daemon's tunnel record")

    def clients(self):
        return [("daemon", self.daemon, self.daemon_port),
                ("ss-local", self.sslocal, self.sslocal_port)]


def run_load(load, mode, port, pid, args, limit, preexec=pin_other):
    argv = [load, mode, "--socks", f"127.0.0.1:{port}", "--pid", str(pid),
            "--seconds", str(limit)] + [str(a) for a in args]
    done = subprocess.run(argv, capture_output=True, text=True, timeout=limit + 60,
                          preexec_fn=preexec)
    if done.returncode != 0:
        raise RuntimeError(f"{mode} via port {port} failed: {done.stderr.strip()}")
    if done.stderr.strip():
        print("  note: " + done.stderr.strip(), file=sys.stderr)
    return {k: v for k, v in (p.split("=", 1) for p in done.stdout.split())}


def measure_idle(load, tunnel, plan):
    results = {}
    for name, proc, port in tunnel.clients():
        r = run_load(load, "idle", port, proc.pid, ["--conns", plan.conns], plan.seconds)
        conns = int(r["conns"])
        start = int(r["rss0_start"])
        results[name] = {
            "rss_open": (int(r["rss0_open"]) - start) / conns,
            "rss_used": (int(r["rss0_used"]) - start) / conns,
        }
        print(f"  idle {name}: {results[name]}", file=sys.stderr)
    return results


def measure_transfers(load, tunnel, plan, rep):
    results = {}
    clients = tunnel.clients()
    if rep % 2:
        clients.reverse()  # neither side always runs on a warmer machine
    for mode in ("download", "upload"):
        for name, proc, port in clients:
            r = run_load(load, mode, port, proc.pid, ["--bytes", plan.bytes], plan.seconds)
            moved = int(r["bytes"])
            results.setdefault(name, {})[mode] = {
                "mibs": moved / float(r["seconds"]) / MIB,
                "cpu_gib": float(r["cpu0"]) / (moved / GIB),
            }
            print(f"  {mode} {name}: {results[name][mode]}", file=sys.stderr)
    return results


def measure_connrate(load, tunnel, plan, rep, unpinned=False):
    """Short connections with the usual placement, or with every process free
    to run on any CPU: the figure has swung with the placement, so both count."""
    results = {}
    clients = tunnel.clients()
    if rep % 2:
        clients.reverse()
    pids = [tunnel.server.pid] + [proc.pid for _, proc, _ in clients]
    if unpinned:
        place(pids, set(_CPUS))
    try:
        for name, proc, port in clients:
            results[name] = connrate_once(load, name, proc, port, plan, unpinned)
    finally:
        if unpinned:
            place([tunnel.server.pid], OTHER_CPUS)
            place(pids[1:], CLIENT_CPUS)
    return results


def connrate_once(load, name, proc, port, plan, unpinned):
    r = run_load(load, "connrate", port, proc.pid,
                 ["--workers", 20, "--count", plan.count, "--up", 64, "--down", 1024],
                 plan.seconds, preexec=unpin if unpinned else pin_other)
    done = int(r["done"])
    result = {
        "cpu_us": float(r["cpu0"]) / done * 1e6,
        "rate": done / float(r["seconds"]),
        "p50": float(r["p50_us"]),
        "p99": float(r["p99_us"]),
        "errors": int(r["errors"]),
    }
    where = " unpinned" if unpinned else ""
    print(f"  connrate{where} {name}: {result}", file=sys.stderr)
    return result


# Each row: label, how to pull the value from one cipher's samples, the unit's
# number format, the target ratio (daemon / ss-local) and its direction.
ROWS = [
    ("download throughput (MiB/s)", lambda s: s["download"]["mibs"], "%.0f", 1.0, ">="),
    ("upload throughput (MiB/s)", lambda s: s["upload"]["mibs"], "%.0f", 1.0, ">="),
    ("client CPU per GiB, download (CPU-s)", lambda s: s["download"]["cpu_gib"], "%.2f",
     {"aes-128-gcm": 0.2, "chacha20-ietf-poly1305": 0.5}, "<="),
    ("client CPU per GiB, upload (CPU-s)", lambda s: s["upload"]["cpu_gib"], "%.2f",
     {"aes-128-gcm": 0.2, "chacha20-ietf-poly1305": 0.5}, "<="),
    ("CPU per short connection (µs)", lambda s: s["conn"]["cpu_us"], "%.0f", 0.6, "<="),
    ("short connections per second", lambda s: s["conn"]["rate"], "%.0f", None, None),
    ("short connection p50 latency (µs)", lambda s: s["conn"]["p50"], "%.0f", None, None),
    ("short connection p99 latency (µs)", lambda s: s["conn"]["p99"], "%.0f", 1.0, "<="),
    ("CPU per short connection, unpinned (µs)", lambda s: s["free"]["cpu_us"], "%.0f", 1.0,
     "<="),
    ("short connection p99 latency, unpinned (µs)", lambda s: s["free"]["p99"], "%.0f", 1.0,
     "<="),
    ("RSS per idle connection, CONNECTed (KiB)", lambda s: s["idle"]["rss_open"], "%.1f",
     0.5, "<="),
    ("RSS per idle connection, after one exchange (KiB)", lambda s: s["idle"]["rss_used"],
     "%.1f", 0.5, "<="),
]


def median_samples(samples):
    """One cipher's repeated samples ({client: [sample...]}) → medians and spreads."""
    out = {}
    for client, reps in samples.items():
        out[client] = {}
        for label, pick, *_ in ROWS:
            values = sorted(pick(r) for r in reps)
            out[client][label] = (statistics.median(values), values[0], values[-1])
    return out


def verdict(ours, theirs, target, direction):
    if target is None or theirs == 0:
        return "", ""
    ratio = ours[0] / theirs[0]
    ok = ratio <= target if direction == "<=" else ratio >= target
    mark = "pass" if ok else "FAIL"
    # Throughput: equal within the run-to-run spread is no loss.
    if not ok and direction == ">=" and ours[2] >= theirs[1]:
        mark = "pass (within spread)"
    return f"{direction} {target:g}", mark


def table(medians):
    lines = ["| Measure | Cipher | daemon | ss-local | ratio | target | |",
             "|---|---|---:|---:|---:|---|---|"]
    for label, _, fmt, target, direction in ROWS:
        for cipher in CIPHERS:
            ours = medians[cipher]["daemon"][label]
            theirs = medians[cipher]["ss-local"][label]
            want = target[cipher] if isinstance(target, dict) else target
            goal, mark = verdict(ours, theirs, want, direction)
            ratio = "%.2f" % (ours[0] / theirs[0]) if theirs[0] else "-"
            lines.append(f"| {label} | {cipher} | {fmt % ours[0]} | {fmt % theirs[0]} | "
                         f"{ratio} | {goal} | {mark} |")
    return "\n".join(lines)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", f.read(), re.M)
            return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def section(plan, build, text, load_before):
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return f"""{SECTION}

`bench/daemon_vs_sslocal.py` (run by `make bench`; `--quick` for a short run)
puts `embrix-host serve` and Debian's `ss-local` side by side in front of
the same loopback `ss-server` (both clients and the server with TCP_NODELAY),
one `ss-server` per cipher. The load generator `embrix-socks-load` holds its
own sink on 127.0.0.1:0 and reaches it through SOCKS5 CONNECT:

- throughput: one connection moving {plan.bytes // MIB} MiB each way
  (bounded by {plan.seconds} s), timed from the CONNECT to the last byte;
- client CPU: user+sys of the daemon resp. ss-local from /proc/PID/stat,
  before and after, per GiB relayed;
- short connections: 20 workers, {plan.count} connections, each greeting,
  CONNECT, 64 B up, 1 KiB down, close; CPU per connection, rate, p50/p99
  latency from connect to the last byte; measured twice, with the processes
  placed as below and with every process free to run on any CPU ("unpinned"),
  since the figure has swung with the placement;
- idle memory: VmRSS before and after opening {plan.conns} CONNECTed idle
  connections, and again after each did one 64 B / 1 KiB exchange (one at a
  time) and went idle; fresh processes, measured first.

Both clients run on the same CPU ({sorted(CLIENT_CPUS)}), the server and the
load generator on the others ({sorted(OTHER_CPUS)}): a virtual machine's CPUs
need not run at one speed. Medians of {plan.reps} interleaved runs; the ratio
is daemon / ss-local.
Throughput within the two clients' run-to-run spread counts as equal. The
machine is shared, so absolute numbers move between runs; the CPU ratios are
the steady part.

{when}, Linux {platform.release()}, {cpu_model()}, {os.cpu_count()} CPUs
(load average {load_before:.1f} at the start), {build_type(build)} build:

{text}
"""


def write_readme(body, heading=SECTION):
    """Puts `body` in place of the section under `heading`, or at the end."""
    try:
        with open(README) as f:
            old = f.read()
    except FileNotFoundError:
        old = "# Benchmarks\n"
    start = old.find(heading + "\n")
    if start < 0:
        new = old.rstrip("\n") + "\n\n" + body
    else:
        nxt = old.find("\n## ", start + len(heading))
        rest = old[nxt + 1:] if nxt >= 0 else ""
        new = old[:start] + body + ("\n" + rest if rest else "")
    with open(README, "w") as f:
        f.write(new)


class Plan:
    def __init__(self, quick, reps):
        self.bytes = 64 * MIB if quick else GIB
        self.count = 2000 if quick else 20000
        self.conns = 200 if quick else 2000
        self.reps = reps if reps else (1 if quick else 3)
        self.seconds = 60


def run(plan, build, host, load):
    samples = {}
    work = tempfile.mkdtemp(prefix="embrix-vs-sslocal-")
    procs = Processes(work)
    try:
        for cipher in CIPHERS:
            print(f"{cipher}:", file=sys.stderr)
            tunnel = Tunnel(procs, work, host, cipher)
            idle = measure_idle(load, tunnel, plan)
            per = {"daemon": [], "ss-local": []}
            for rep in range(plan.reps):
                moved = measure_transfers(load, tunnel, plan, rep)
                conn = measure_connrate(load, tunnel, plan, rep)
                free = measure_connrate(load, tunnel, plan, rep, unpinned=True)
                for client in per:
                    per[client].append(dict(moved[client], conn=conn[client],
                                            free=free[client], idle=idle[client]))
            samples[cipher] = median_samples(per)
            for proc in (tunnel.sslocal, tunnel.daemon, tunnel.server):
                procs.stop(proc)
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, one run")
    parser.add_argument("--reps", type=int, default=0, help="runs per measure")
    parser.add_argument("--no-readme", action="store_true", help="print only")
    args = parser.parse_args()
    build = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"))
    host = os.path.join(build, "embrix-host")
    load = os.path.join(build, "embrix-socks-load")
    for path in (host, load):
        if not os.access(path, os.X_OK):
            sys.exit(f"no {path}; build first (make build)")
    for tool in ("ss-server", "ss-local"):
        if not shutil.which(tool):
            sys.exit(f"{tool} missing (scripts/deps.sh installs shadowsocks-libev)")
    # A stop request ends the run through the finally clause that stops everything.
    for signo in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signo, lambda *_: sys.exit(1))
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    plan = Plan(args.quick, args.reps)
    load_before = os.getloadavg()[0]
    medians = run(plan, build, host, load)
    text = table(medians)
    print(text)
    if not args.no_readme:
        write_readme(section(plan, build, text, load_before))
        print("written to " + os.path.relpath(README, ROOT), file=sys.stderr)


if __name__ == "__main__":
    main()
