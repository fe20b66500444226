#!/usr/bin/env bash
# Runs every benchmark there is: the Google Benchmark programs built into
# build/bench/ and the scripts bench/*_bench.sh. Having none is not an error;
# a benchmark that fails is reported and makes the run fail at the end.
#
# Usage: scripts/bench.sh          (BUILD_DIR=build by default)
set -uo pipefail
cd "$(dirname "$0")/.."
export BUILD_DIR=${BUILD_DIR:-build}
shopt -s nullglob

ran=0
failed=()
run() {  # name, command...
  local name=$1
  shift
  echo "== $name"
  ran=$((ran + 1))
  "$@" || failed+=("$name")
  echo
}

for program in "$BUILD_DIR"/bench/*; do
  [[ -f $program && -x $program ]] && run "$program" "$program"
done
for script in bench/*_bench.sh; do
  run "$script" bash "$script"
done
run bench/chunk_vs_openssl.sh bash bench/chunk_vs_openssl.sh "$BUILD_DIR"
run bench/instructions_per_connection.sh bash bench/instructions_per_connection.sh "$BUILD_DIR"
run bench/daemon_vs_sslocal.py python3 bench/daemon_vs_sslocal.py
run bench/wan.sh bash bench/wan.sh
run bench/warm_trace.py python3 bench/warm_trace.py
run bench/browser_wan.sh bash bench/browser_wan.sh

if ((ran == 0)); then
  echo "no benchmarks yet (looked in $BUILD_DIR/bench/ and bench/*_bench.sh)"
  exit 0
fi
if ((${#failed[@]} > 0)); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
echo "$ran benchmark(s) ran"
