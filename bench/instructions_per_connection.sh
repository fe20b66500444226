#!/usr/bin/env bash
# User-space work per short connection of the daemon and of ss-local, counted
# under callgrind with its cache and branch simulation: instructions, level-1
# instruction and data cache misses, and mispredicted branches. Unlike CPU
# time on a shared host these counts do not move from run to run, so they
# show where a short connection's time goes and what a change does to it.
# The kernel's share is not counted.
#
# Usage: bench/instructions_per_connection.sh [BUILD_DIR...]   (default: build)
#   env: CIPHER (aes-128-gcm), CONNS measured per client (1000), after 300 unmeasured.
# Each connection: greeting, CONNECT, 64 B up, 1 KiB down, close; 20 at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

builds=("$@")
[[ ${#builds[@]} -eq 0 ]] && builds=(build)
cipher=${CIPHER:-aes-128-gcm}
conns=${CONNS:-1000}
load="${builds[0]}/embrix-socks-load"
command -v valgrind >/dev/null || bash scripts/deps.sh valgrind
command -v ss-server >/dev/null || bash scripts/deps.sh shadowsocks-libev

source bench/lib.sh

new_server_key "$cipher"
ss-server -s 127.0.0.1 -p "$server_port" -k "$password" -m "$cipher" -n 10000 --no-delay \
  2>/dev/null &
pids+=($!)
# Valgrind cannot run a program that carries file capabilities, as Debian's
# ss-local does; a plain copy runs the same code.
cp "$(command -v ss-local)" "$work/ss-local"

callgrind=(valgrind --tool=callgrind --cache-sim=yes --branch-sim=yes)
# Prints one table row for the client listening on `port` as process `pid`.
measure() {
  local name=$1 pid=$2 port=$3
  wait_listening "$port"
  "$load" connrate --socks "127.0.0.1:$port" --pid "$pid" --seconds 300 --workers 20 \
    --count 300 >/dev/null
  callgrind_control -z "$pid" >/dev/null
  "$load" connrate --socks "127.0.0.1:$port" --pid "$pid" --seconds 600 --workers 20 \
    --count "$conns" >/dev/null
  callgrind_control -d "$pid" >/dev/null
  local dump
  dump=$(ls -t "$work/cg.$pid".* 2>/dev/null | head -1)
  [[ -n $dump ]] || { echo "no callgrind dump for $name" >&2; return 1; }
  awk -v name="$name" -v n="$conns" '
    /^events:/ { for (i = 2; i <= NF; i++) col[$i] = i }
    /^(summary|totals):/ { for (i = 2; i <= NF; i++) v[i] = $i }
    END {
      printf "| %s | %.0f | %.0f | %.0f | %.0f | %.0f |\n", name, v[col["Ir"]] / n,
        v[col["I1mr"]] / n, (v[col["D1mr"]] + v[col["D1mw"]]) / n, v[col["Bcm"]] / n,
        v[col["Bim"]] / n
    }' "$dump"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  grep -h '^desc: I1 cache' "$dump" >"$work/cache"
}

rows=()
for build in "${builds[@]}"; do
  port=$(free_port)
  HOME=$work "${callgrind[@]}" --callgrind-out-file="$work/cg.%p" "$build/embrix-host" serve \
    --listen "127.0.0.1:$port" --key-file "$work/key" --state-file "$work/state-$port.json" \
    2>/dev/null &
  pid=$!
  pids+=("$pid")
  rows+=("$(measure "daemon ($build)" "$pid" "$port")")
done
port=$(free_port)
"${callgrind[@]}" --callgrind-out-file="$work/cg.%p" "$work/ss-local" -s 127.0.0.1 \
  -p "$server_port" -b 127.0.0.1 -l "$port" -k "$password" -m "$cipher" -n 10000 --no-delay \
  2>/dev/null &
pid=$!
pids+=("$pid")
rows+=("$(measure ss-local "$pid" "$port")")

echo "$cipher, per connection, mean of $conns ($(sed 's/^desc: //' "$work/cache")):"
echo
echo "| Client | instructions | I1 misses | D1 misses | mispredicted conditional | mispredicted indirect |"
echo "|---|---:|---:|---:|---:|---:|"
printf '%s\n' "${rows[@]}"
