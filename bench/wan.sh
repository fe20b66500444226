#!/usr/bin/env bash
# The daemon beside ss-local with a real round trip to the server: builds the
# packet-delaying program (bench/wan_delay.c) and runs bench/wan.py in a
# network namespace of its own, with only loopback, where its iptables rules
# live and die. Needs root (a namespace and iptables rules inside it; asks sudo
# when run as another user); installs what it uses when missing (Debian:
# iptables, libnetfilter-queue-dev).
#
# The daemon runs twice: as built in BUILD_DIR, and as built without warm
# connections to the server (BUILD_DIR-nowarm, configured and built here with
# EMBRIX_WARM_CONNECTIONS=OFF, the same build type), so the table shows both.
#
# Usage: bench/wan.sh [--quick] [--rtt 40,150] [--ciphers a,b] [--conns N]
#                     [--reps N] [--no-readme] [--trace FILE]
# (BUILD_DIR=build by default; --help for the details)
# A full run writes its table into bench/README.md, section "WAN".
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build}
nowarm_dir="$BUILD_DIR-nowarm"

if [[ $(uname -s) != Linux ]]; then
  echo "bench/wan.sh needs Linux (network namespaces, NFQUEUE)" >&2
  exit 1
fi
# Built before any change of user, so the build directory stays the caller's.
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$nowarm_dir" -DCMAKE_BUILD_TYPE="${build_type:-RelWithDebInfo}" \
  -DEMBRIX_WARM_CONNECTIONS=OFF -DEMBRIX_TESTS=OFF -DEMBRIX_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$nowarm_dir" -j"$(nproc)" --target embrix-host >/dev/null

if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    exec sudo BUILD_DIR="$BUILD_DIR" bash bench/wan.sh "$@"
  fi
  echo "bench/wan.sh needs root to make a network namespace and its iptables rules" >&2
  exit 1
fi

bash scripts/deps.sh iptables libnetfilter-queue-dev pkg-config gcc libc6-dev iproute2 \
  util-linux python3 shadowsocks-libev

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046 # pkg-config's words are separate flags
cc -O2 -Wall -Wextra -o "$work/wan_delay" bench/wan_delay.c \
  $(pkg-config --cflags --libs libnetfilter_queue)

unshare --net -- python3 bench/wan.py --delay-program "$work/wan_delay" \
  --no-warm-host "$nowarm_dir/embrix-host" "$@"
