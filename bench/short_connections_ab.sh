#!/usr/bin/env bash
# CPU per short connection of several daemon builds and of ss-local, measured
# in turns in one window: every build's daemon and ss-local stand in front of
# the same ss-server, and each round gives each of them the same load, one
# after another. Back-to-back runs of bench/daemon_vs_sslocal.py on one build
# swing by a sixth on a shared host; taking turns within seconds shows what a
# change does.
#
# Usage: bench/short_connections_ab.sh BUILD_DIR... 
#   env: CIPHER (aes-128-gcm), ROUNDS (5), CONNS per turn (5000),
#        PINNED (1: clients on CPU 0, server and load on CPU 1; 0: anywhere)
# Prints each turn and then each client's mean CPU per connection (µs) and
# mean p99 latency (µs).
set -euo pipefail

if [[ $# -eq 0 ]]; then
  sed -n '2,13p' "$0" >&2
  exit 2
fi
cipher=${CIPHER:-aes-128-gcm}
rounds=${ROUNDS:-5}
conns=${CONNS:-5000}
pinned=${PINNED:-1}
load="$1/embrix-socks-load"
command -v ss-server >/dev/null || bash "$(dirname "$0")/../scripts/deps.sh" shadowsocks-libev

source "$(dirname "$0")/lib.sh"

# Runs a command on one CPU when pinned; exec keeps the PID the caller sees.
on() {
  local cpu=$1
  shift
  if [[ $pinned == 1 ]]; then exec taskset -c "$cpu" "$@"; else exec "$@"; fi
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

new_server_key "$cipher"
(on 1 ss-server -s 127.0.0.1 -p "$server_port" -k "$password" -m "$cipher" -n 10000 \
  --no-delay 2>/dev/null) &
pids+=($!)

names=() ports=() clients=()
for build in "$@"; do
  port=$(free_port)
  (HOME=$work on 0 "$build/embrix-host" serve --listen "127.0.0.1:$port" \
    --key-file "$work/key" --state-file "$work/state-$port.json" 2>/dev/null) &
  pids+=($!) clients+=($!) ports+=("$port") names+=("$build")
done
port=$(free_port)
(on 0 ss-local -s 127.0.0.1 -p "$server_port" -b 127.0.0.1 -l "$port" -k "$password" \
  -m "$cipher" -n 10000 --no-delay 2>/dev/null) &
pids+=($!) clients+=($!) ports+=("$port") names+=(ss-local)
sleep 1

declare -A cpu p99
for round in $(seq "$rounds"); do
  for i in "${!clients[@]}"; do
    pid=${clients[$i]} port=${ports[$i]}
    run() { (on 1 "$load" connrate --socks "127.0.0.1:$port" --pid "$pid" --seconds 60 \
      --workers 20 --count "$1"); }
    if [[ $round == 1 ]]; then run 1000 >/dev/null; fi
    before=$(cpu_ticks "$pid")
    out=$(run "$conns")
    after=$(cpu_ticks "$pid")
    us=$(((after - before) * 1000000 / $(getconf CLK_TCK) / conns))
    latency=$(grep -o 'p99_us=[0-9.]*' <<<"$out" | cut -d= -f2)
    echo "round $round ${names[$i]}: $us µs, p99 $latency µs"
    cpu[$i]=$((${cpu[$i]:-0} + us))
    p99[$i]=$(awk -v a="${p99[$i]:-0}" -v b="$latency" 'BEGIN {print a + b}')
  done
done
echo "$cipher, $rounds rounds of $conns connections, pinned=$pinned:"
for i in "${!clients[@]}"; do
  awk -v n="${names[$i]}" -v c="${cpu[$i]}" -v l="${p99[$i]}" -v r="$rounds" \
    'BEGIN {printf "  %s: %.0f µs per connection, p99 %.0f µs\n", n, c / r, l / r}'
done
