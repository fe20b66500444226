#!/usr/bin/env bash
# The kernel's share of a short connection, counted for the daemon and for
# ss-local in front of the same ss-server: system calls by name (strace -c on
# the client), the client's wake-ups (context switches) and the TCP segments
# that every party sent (nstat). It runs in a network namespace of its own,
# so the segment counts hold only this benchmark's traffic. Counts, unlike
# CPU times on a shared host, do not move with the machine's load.
#
# Usage: bench/kernel_per_connection.sh [BUILD_DIR...]   (default: build; needs root)
#   env: CIPHER (aes-128-gcm), CONNS measured per client (2000), after 300 unmeasured.
# Each connection: greeting, CONNECT, 64 B up, 1 KiB down, close; 20 at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${EMBRIX_IN_NETNS:-0} != 1 ]]; then
  command -v strace >/dev/null || bash scripts/deps.sh strace
  command -v nstat >/dev/null || bash scripts/deps.sh iproute2
  command -v ss-server >/dev/null || bash scripts/deps.sh shadowsocks-libev
  exec unshare --net env EMBRIX_IN_NETNS=1 bash "$0" "$@"
fi
ip link set lo up

builds=("$@")
[[ ${#builds[@]} -eq 0 ]] && builds=(build)
cipher=${CIPHER:-aes-128-gcm}
conns=${CONNS:-2000}
load="${builds[0]}/embrix-socks-load"

source bench/lib.sh

switches() { awk '/ctxt_switches/ {n += $2} END {print n}' "/proc/$1/status"; }
segments() { nstat -az TcpOutSegs | awk '/TcpOutSegs/ {print $2}'; }

new_server_key "$cipher"
ss-server -s 127.0.0.1 -p "$server_port" -k "$password" -m "$cipher" -n 10000 --no-delay \
  >/dev/null 2>&1 &
pids+=($!)

# Prints the totals line and the system calls per connection for the client
# listening on `port` as process `pid`.
measure() {
  local name=$1 pid=$2 port=$3
  wait_listening "$port"
  "$load" connrate --socks "127.0.0.1:$port" --seconds 120 --workers 20 --count 300 >/dev/null
  # Untraced first: a tracer stops the client at every call, which would
  # count as wake-ups.
  local s0 w0 s1 w1
  nstat -n >/dev/null
  s0=$(segments)
  w0=$(switches "$pid")
  "$load" connrate --socks "127.0.0.1:$port" --seconds 600 --workers 20 --count "$conns" \
    >/dev/null
  w1=$(switches "$pid")
  s1=$(segments)
  strace -c -f -q -o "$work/strace.$pid" -p "$pid" &
  local tracer=$!
  sleep 0.5
  "$load" connrate --socks "127.0.0.1:$port" --seconds 600 --workers 20 --count "$conns" \
    >/dev/null
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  awk -v name="$name" -v n="$conns" -v seg=$((s1 - s0)) -v wake=$((w1 - w0)) '
    $NF == "total" { calls = $4 }
    END { printf "| %s | %.1f | %.1f | %.1f |\n", name, calls / n, wake / n, seg / n }
  ' "$work/strace.$pid" >>"$work/rows"
  # Columns: % time, seconds, usecs/call, calls, [errors,] name.
  awk -v name="$name" -v n="$conns" '
    $1 ~ /^[0-9.]+$/ && $NF != "total" { printf "%s %s %.2f\n", name, $NF, $4 / n }
  ' "$work/strace.$pid" >>"$work/calls"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

for build in "${builds[@]}"; do
  port=$(free_port)
  HOME=$work "$build/embrix-host" serve --listen "127.0.0.1:$port" --key-file "$work/key" \
    --state-file "$work/state-$port.json" 2>/dev/null &
  pid=$!
  pids+=("$pid")
  measure "daemon ($build)" "$pid" "$port"
done
port=$(free_port)
ss-local -s 127.0.0.1 -p "$server_port" -b 127.0.0.1 -l "$port" -k "$password" -m "$cipher" \
  -n 10000 --no-delay >/dev/null 2>&1 &
pid=$!
pids+=("$pid")
measure ss-local "$pid" "$port"

echo "$cipher, per connection, mean of $conns; segments are every party's (load, client, server):"
echo
echo "| Client | system calls | wake-ups | TCP segments |"
echo "|---|---:|---:|---:|"
cat "$work/rows"
echo
echo "System calls per connection by name:"
echo
python3 - "$work/calls" <<'EOF'
import collections, sys
table = collections.defaultdict(dict)
clients = []
for line in open(sys.argv[1]):
    *name, call, n = line.split()
    name = " ".join(name)
    if name not in clients:
        clients.append(name)
    table[call][name] = float(n)
print("| call | " + " | ".join(clients) + " |")
print("|---|" + "---:|" * len(clients))
for call in sorted(table, key=lambda c: -max(table[c].values())):
    print("| %s | %s |" % (call, " | ".join("%.2f" % table[call].get(c, 0) for c in clients)))
EOF
