#!/usr/bin/env bash
# Fuzzes the readers of outside bytes with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang 16 with libc++, see fuzz/README.md).
#   scripts/fuzz.sh [target|all] [seconds]     default: all, 300 s per target
# Targets run one after another, one process at a time. Everything a run
# writes (its growing corpus, crash inputs, the log, the record reader's
# scratch files) stays in build-fuzz/out/<target>; fuzz/corpus is only read.
# New findings show as crash-*/leak-*/timeout-* files there: minimise one with
#   build-fuzz/fuzz/<target>_fuzz -minimize_crash=1 <file>
# and save it as fuzz/corpus/<target>/regression-<what>.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-300}
jobs=$(nproc 2>/dev/null || echo 2)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [[ ${#missing[@]} -eq 0 ]] && return
  echo "installing: ${missing[*]}"
  local sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

if [[ "$(uname -s)" == Linux ]]; then
  EMBRIX_WITH_BROWSER=0 scripts/deps.sh
  install_missing clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
fi

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DEMBRIX_FUZZ_ENGINE=ON -DEMBRIX_TESTS=OFF -DEMBRIX_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-stdlib=libc++" -DCMAKE_EXE_LINKER_FLAGS="-stdlib=libc++" \
  ${CMAKE_CXX_COMPILER_LAUNCHER:+-DCMAKE_CXX_COMPILER_LAUNCHER=$CMAKE_CXX_COMPILER_LAUNCHER} >/dev/null

if [[ "$target" == all ]]; then
  targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/_fuzz\.cpp$//')
else
  [[ -f "fuzz/${target}_fuzz.cpp" ]] || { echo "no fuzz target $target" >&2; exit 2; }
  targets=$target
fi

# The dictionary of the tokens a target's input is made of, if any.
dictionary_for() {
  case $1 in
    json_request | record_reader | native_frame) echo fuzz/json.dict ;;
    key_resolve | url | dynamic_key) echo fuzz/key.dict ;;
    trace) echo fuzz/trace.dict ;;
  esac
}

# Stack traces of findings need a symbolizer; addr2line serves when LLVM's is
# not installed.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]] && ! command -v llvm-symbolizer >/dev/null; then
  ASAN_SYMBOLIZER_PATH=$(command -v addr2line || true)
  export ASAN_SYMBOLIZER_PATH
fi

status=0
for t in $targets; do
  cmake --build build-fuzz -j "$jobs" --target "${t}_fuzz"
  out=build-fuzz/out/$t
  mkdir -p "$out/corpus" "$out/artifacts"
  cp -n fuzz/corpus/"$t"/* "$out/corpus/" 2>/dev/null || true
  dict=$(dictionary_for "$t")
  args=(-max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=20
        -artifact_prefix=artifacts/)
  [[ -n "$dict" ]] && args+=(-dict="$PWD/$dict")
  echo "fuzzing $t for ${seconds}s (log: $out/fuzz.log)"
  # HOME and the working directory point into the output folder, so nothing
  # a target might write can land anywhere else.
  if ! (cd "$out" && HOME="$PWD" \
        ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1 \
        "../../fuzz/${t}_fuzz" "${args[@]}" corpus >fuzz.log 2>&1); then
    echo "FINDING in $t: see $out/fuzz.log and $out/artifacts/" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^#[0-9]+.*DONE' "$out/fuzz.log" || true
done
exit $status
