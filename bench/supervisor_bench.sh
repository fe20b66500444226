#!/usr/bin/env bash
# Times the supervisor as the extension sees it: each sample starts a fresh
# native-mode host, sends one framed request, reads the reply and waits for
# the host to exit. Three cases: a start that spawns a daemon, a start that
# reuses a healthy one, and a status with one tunnel, beside a host that
# only starts and exits and, for scale, a bare C++ program built here that
# reads its standard input to the end, alone and linked with libcrypto (what
# loading that library alone costs). Prints median and p95, and the
# host's start and exit over the bare program's.
#
# Usage: bench/supervisor_bench.sh [runs]   (default 20; BUILD_DIR=build)
# Everything runs on 127.0.0.1 under a temporary HOME; every process it
# starts is stopped by PID on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-20}
build=${BUILD_DIR:-build}
host="$PWD/$build/embrix-host"
[[ -x $host ]] || { echo "no $host; build first (make build)" >&2; exit 1; }
command -v ss-server >/dev/null || { echo "ss-server missing (scripts/deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
ss_pid=
cleanup() {
  [[ -n $ss_pid ]] && kill "$ss_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
password=$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')
ss-server -s 127.0.0.1 -p "$port" -k "$password" -m chacha20-ietf-poly1305 >"$work/ss.log" 2>&1 &
ss_pid=$!
for _ in $(seq 50); do
  python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),0.2)" 2>/dev/null && break
  sleep 0.1
done
# The floor a start cannot go below: a C++ program with the standard library
# and nothing else, given the same empty input.
bare="$work/bare"
printf '#include <iostream>\n#include <string>\nint main() { std::string line; while (std::getline(std::cin, line)) {} }\n' >"$work/bare.cpp"
${CXX:-c++} -O2 -o "$bare" "$work/bare.cpp"
# The same program made to load libcrypto though it calls nothing in it.
no_as_needed=
[[ $(uname) == Linux ]] && no_as_needed=-Wl,--no-as-needed
${CXX:-c++} -O2 -o "$work/bare-crypto" "$work/bare.cpp" $no_as_needed -lcrypto
userinfo=$(printf '%s' "chacha20-ietf-poly1305:$password" | base64 -w0 | tr '+/' '-_' | tr -d '=')

HOME="$work/home" python3 - "$host" "ss://$userinfo@127.0.0.1:$port" "$runs" "$bare" "$work/bare-crypto" <<'EOF'
import ctypes, json, os, platform, statistics, struct, subprocess, sys, time, glob

host, key, runs, bare, bare_crypto = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
# Daemons outlive the host that started them; as their subreaper we reap
# them when they are stopped, so a stop never waits on a zombie.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
tunnels = os.path.join(os.environ["HOME"], "Library/Application Support/embrix-tab/tunnels")

def frame(obj):
    body = json.dumps(obj).encode()
    return struct.pack("<I", len(body)) + body

def ask(obj):
    """One host process, one request; returns (seconds, reply)."""
    t0 = time.perf_counter()
    p = subprocess.run([host], input=frame(obj), capture_output=True, timeout=60)
    took = time.perf_counter() - t0
    (n,) = struct.unpack("<I", p.stdout[:4])
    return took, json.loads(p.stdout[4:4 + n])

def daemon_pids():
    pids = []
    for f in glob.glob(os.path.join(tunnels, "*.json")):
        try:
            pids.append(json.load(open(f))["pid"])
        except (OSError, ValueError, KeyError):
            pass
    return pids

def stop_all():
    pids = daemon_pids()
    p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    p.stdin.write(frame({"cmd": "stop"}))
    p.stdin.close()
    while p.poll() is None:
        for pid in pids:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        time.sleep(0.005)
    for pid in pids:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass

def expect_ok(reply):
    if not reply.get("ok"):
        sys.exit("host answered: %s" % reply)

def idle(program=host):
    t0 = time.perf_counter()
    subprocess.run([program], stdin=subprocess.DEVNULL, check=True, timeout=60)
    return time.perf_counter() - t0

BARE = "bare C++ program reading stdin (for scale)"
BARE_CRYPTO = "bare C++ program linked with libcrypto (for scale)"
IDLE = "no request (host start and exit only)"
samples = {BARE: [], BARE_CRYPTO: [], IDLE: [], "start (spawns a daemon)": [], "start (reuses the daemon)": [], "status (one tunnel)": []}
try:
    # Untimed first runs bring the programs and their libraries into the page cache.
    for _ in range(3):
        idle(bare)
        idle(bare_crypto)
        idle()
    # Interleaved, so all three meet the same load on a shared machine.
    for _ in range(runs):
        samples[BARE].append(idle(bare))
        samples[BARE_CRYPTO].append(idle(bare_crypto))
        samples[IDLE].append(idle())
    for _ in range(runs):
        stop_all()
        took, reply = ask({"cmd": "start", "key": key})
        expect_ok(reply)
        samples["start (spawns a daemon)"].append(took)
    for _ in range(runs):
        took, reply = ask({"cmd": "start", "key": key})
        expect_ok(reply)
        samples["start (reuses the daemon)"].append(took)
    for _ in range(runs):
        took, reply = ask({"cmd": "status"})
        expect_ok(reply)
        samples["status (one tunnel)"].append(took)
finally:
    stop_all()

def p95(xs):
    s = sorted(xs)
    return s[max(0, -(-95 * len(s) // 100) - 1)]  # nearest rank

cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")),
           platform.processor() or "unknown CPU")
print("%s, %s %s, %s, %d CPUs, %d runs each" % (
    time.strftime("%Y-%m-%d"), platform.system(), platform.release(), cpu, os.cpu_count(), runs))
print()
print("| Request (one fresh host process each) | median | p95 |")
print("|---|---|---|")
for name, xs in samples.items():
    print("| %s | %.1f ms | %.1f ms |" % (name, statistics.median(xs) * 1000, p95(xs) * 1000))
print()
print("host start and exit / bare program: %.2f (medians)" % (
    statistics.median(samples[IDLE]) / statistics.median(samples[BARE])))
EOF
