#!/usr/bin/env bash
# A walk through the host as the browser extension uses it, one step at a
# time. Everything happens under a temporary HOME, so the real data
# directory is never touched. Run it through `make demo` (which builds
# first), or directly once build/ exists (BUILD_DIR=build by default).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
host="$build/embrix-host"
client="$build/embrix-native-client"  # starts the embrix-host beside it
for f in "$host" "$client"; do
  [[ -x $f ]] || { echo "missing $f: run 'make build' first" >&2; exit 1; }
done

bold='' plain=''
if [[ -t 1 ]]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step=0
say() {
  step=$((step + 1))
  printf '\n%s%d. %s%s\n' "$bold" "$step" "$*" "$plain"
}
show() {  # prints a command as it could be typed, then runs it
  local arg line='   $'
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9/._=-]+$ ]]; then line+=" $arg"; else line+=" '$arg'"; fi
  done
  echo "$line"
  "$@" 2>&1 | sed 's/^/   /'
}

demo_home=$(mktemp -d "${TMPDIR:-/tmp}/embrix-demo-XXXXXX")
cleanup() { rm -rf "$demo_home"; }
trap cleanup EXIT
export HOME=$demo_home

say "A private HOME for this demo"
echo "   HOME=$HOME (removed at the end)"

say "What the browser sends: a 4-byte little-endian length, then JSON"
request='{"cmd":"status"}'
printf '   %s is %d bytes; the frame on the host'\''s standard input:\n' "$request" "${#request}"
python3 -c 'import struct,sys; r=sys.argv[1].encode(); sys.stdout.buffer.write(struct.pack("<I",len(r))+r)' \
  "$request" | od -A d -t x1 -c | sed 's/^/   /'

say "Ask the host for the status of its tunnels (none yet)"
show "$client" "$request"

say "Commands are case-sensitive: an unknown one gets the error reply"
echo "   (the host also logs it on standard error)"
show "$client" '{"cmd":"Status"}'

say "Member names are not: CMD works like cmd, and requests can follow each other"
show "$client" '{"CMD":"status"}' '{"cmd":"status","extra":[1,2]}'

say "What the host keeps on disk, under the private HOME"
(cd "$HOME" && find . -mindepth 1 | sort | sed 's/^/   /')

printf '\nDone. Every process the demo started has ended; %s is removed.\n' "$HOME"
