#!/usr/bin/env bash
# A real browser through the daemon and through ss-local, with a real round
# trip to the server: builds the packet-delaying program (bench/wan_delay.c)
# and runs bench/browser_wan.py in a network namespace of its own, with only
# loopback, where its iptables rules and addresses live and die. Needs root
# (asks sudo when run as another user); installs what it uses when missing
# (Debian: chromium, iptables, libnetfilter-queue-dev). Downloads no browser.
#
# Usage: bench/browser_wan.sh [--quick] [--rtt 40,150] [--loads N] [--no-readme]
# (BUILD_DIR=build by default; BROWSER_WAN_RAW=FILE appends every load's
# figures to FILE, one JSON line each). A full run writes its table into
# bench/README.md, section "A real browser over the WAN".
set -euo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build}

if [[ $(uname -s) != Linux ]]; then
  echo "bench/browser_wan.sh needs Linux (network namespaces, NFQUEUE)" >&2
  exit 1
fi
if [[ ! -x "$BUILD_DIR/embrix-host" ]]; then
  echo "no $BUILD_DIR/embrix-host; build first (make build)" >&2
  exit 1
fi
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    exec sudo BUILD_DIR="$BUILD_DIR" bash bench/browser_wan.sh "$@"
  fi
  echo "bench/browser_wan.sh needs root to make a network namespace and its iptables rules" >&2
  exit 1
fi

bash scripts/deps.sh chromium iptables libnetfilter-queue-dev pkg-config gcc libc6-dev \
  iproute2 util-linux python3 shadowsocks-libev

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046 # pkg-config's words are separate flags
cc -O2 -Wall -Wextra -o "$work/wan_delay" bench/wan_delay.c \
  $(pkg-config --cflags --libs libnetfilter_queue)

unshare --net -- python3 bench/browser_wan.py --delay-program "$work/wan_delay" "$@"
