#!/usr/bin/env bash
# Compares the tunnel's chunk sealing and opening (bench/chunk_bench) with
# `openssl speed -evp` on 16384-byte blocks on this machine, and writes the
# table into bench/README.md under "## Chunk sealing".
# Usage: bench/chunk_vs_openssl.sh [build-dir]   (default: $BUILD_DIR or build)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${BUILD_DIR:-$root/build}}"
readme="$root/bench/README.md"

cmake --build "$build" -j2 --target chunk_bench >/dev/null
json="$(mktemp)"
trap 'rm -f "$json"' EXIT
"$build/bench/chunk_bench" --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$json" 2>/dev/null

# 16384 is the block size asked for; 16383 is a full chunk's payload, and
# some of OpenSSL's code runs slower on lengths that are no multiple of 64.
openssl_rates=""
for cipher in aes-128-gcm aes-192-gcm aes-256-gcm chacha20-poly1305; do
  for bytes in 16384 16383; do
    # "+F:<n>:<name>:<bytes per second>" in machine-readable mode.
    rate="$(openssl speed -evp "$cipher" -bytes "$bytes" -seconds 3 -mr 2>/dev/null |
      awk -F: '/^\+F:/ {print $4}')"
    openssl_rates+="$cipher/$bytes=$rate "
  done
done

python3 - "$json" "$readme" "$openssl_rates" <<'PY'
import json, platform, sys, datetime, os
bench = json.load(open(sys.argv[1]))
readme = sys.argv[2]
openssl = dict(kv.split("=") for kv in sys.argv[3].split())
ours = {}
for b in bench["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    kind, cipher = b["run_name"].replace(" ", "").split("/")
    ours[(kind, cipher)] = b["bytes_per_second"]
rows = []
for cipher, ossl in [("aes-128-gcm", "aes-128-gcm"), ("aes-192-gcm", "aes-192-gcm"),
                     ("aes-256-gcm", "aes-256-gcm"), ("chacha20-ietf-poly1305", "chacha20-poly1305")]:
    ref = float(openssl[ossl + "/16384"])
    same = float(openssl[ossl + "/16383"])
    seal = ours[("sealBench", cipher)]
    opn = ours[("openBench", cipher)]
    rows.append(f"| {cipher} | {ref/1e6:.0f} MB/s | {same/1e6:.0f} MB/s "
                f"| {seal/1e6:.0f} MB/s ({seal/ref:.0%} / {seal/same:.0%}) "
                f"| {opn/1e6:.0f} MB/s ({opn/ref:.0%} / {opn/same:.0%}) |")
ctx = bench.get("context", {})
section = f"""## Chunk sealing

`bench/chunk_vs_openssl.sh [build-dir]` seals and opens full chunks (a 16383-byte
payload and its length block, in place, nonce changed per sealing, as the
tunnel does) with `chunk_bench` and runs `openssl speed -evp <cipher> -bytes 16384`
and `-bytes 16383` (a full chunk's payload) on the same machine. Percentages
are of the two openssl figures; the target is 85%. Opening includes checking
both tags. Figures are CPU time; OpenSSL 3.0's ChaCha20-Poly1305 is markedly
slower on lengths that are not a multiple of 64, which a chunk's 16383 bytes
are not, so the 16383 column is the like-for-like one. On a busy machine the
figures move by a fifth or more between runs; compare within one run.

{datetime.date.today()}, {platform.system()} {platform.release()}, {ctx.get('num_cpus', '?')} CPUs:

| Cipher | openssl 16384 | openssl 16383 | seal (payload) | open (payload) |
|---|---|---|---|---|
""" + "\n".join(rows) + "\n"
text = open(readme).read() if os.path.exists(readme) else "# Benchmarks\n"
start = text.find("## Chunk sealing")
if start < 0:
    text = text.rstrip("\n") + "\n\n" + section
else:
    end = text.find("\n## ", start + 1)
    text = text[:start] + section + (text[end:] if end >= 0 else "")
open(readme, "w").write(text)
print(section)
PY
