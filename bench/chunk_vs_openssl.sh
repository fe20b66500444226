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
# The machine's speed drifts by a fifth or more within a minute on a shared
# host, so each cipher is measured on both sides back to back, in several
# rounds, and each figure is the best of its rounds (the least disturbed one).
rounds=5
# The CPUs of a virtual machine need not run at one speed (here one ran a
# third slower than the other), so both sides run on the same one.
pin=()
if command -v taskset >/dev/null; then
  cpu="$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')"
  pin=(taskset -c "$cpu")
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
openssl_rates=""
for round in $(seq "$rounds"); do
  for pair in "aes-128-gcm:aes - 128 - gcm" "aes-192-gcm:aes - 192 - gcm" \
    "aes-256-gcm:aes - 256 - gcm" "chacha20-poly1305:chacha20 - ietf - poly1305"; do
    cipher="${pair%%:*}"
    "${pin[@]}" "$build/bench/chunk_bench" --benchmark_min_time=0.5 --benchmark_format=json \
      --benchmark_filter="${pair#*:}" >"$tmp/ours-$round-$cipher.json" 2>/dev/null
    # 16384 is the block size asked for; 16383 is a full chunk's payload.
    for bytes in 16384 16383; do
      # "+F:<n>:<name>:<bytes per second>" in machine-readable mode.
      rate="$("${pin[@]}" openssl speed -evp "$cipher" -bytes "$bytes" -seconds 1 -mr 2>/dev/null |
        awk -F: '/^\+F:/ {print $4}')"
      openssl_rates+="$cipher/$bytes=$rate "
    done
  done
done

python3 - "$tmp" "$readme" "$openssl_rates" <<'PY'
import glob, json, platform, sys, datetime, os
readme = sys.argv[2]
openssl = {}
for kv in sys.argv[3].split():
    key, rate = kv.split("=")
    openssl[key] = max(openssl.get(key, 0.0), float(rate))
ours = {}
for path in sorted(glob.glob(os.path.join(sys.argv[1], "ours-*.json"))):
    bench = json.load(open(path))
    for b in bench["benchmarks"]:
        kind, cipher = b["run_name"].replace(" ", "").split("/")[:2]
        ours[(kind, cipher)] = max(ours.get((kind, cipher), 0.0), b["bytes_per_second"])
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
floor = ours.get(("floorBench", "chacha20-ietf-poly1305"))
floor_line = ""
if floor:
    ref = float(openssl["chacha20-poly1305/16384"])
    seal = ours[("sealBench", "chacha20-ietf-poly1305")]
    floor_line = (f"\nChaCha20-Poly1305's floor (`floorBench`): {floor/1e6:.0f} MB/s, {floor/ref:.0%} "
                  f"of openssl's 16384-byte figure; the tunnel's sealing reaches {seal/floor:.0%} of it.\n")
ctx = bench.get("context", {})
rounds = len(glob.glob(os.path.join(sys.argv[1], "ours-*-aes-128-gcm.json")))
section = f"""## Chunk sealing

`bench/chunk_vs_openssl.sh [build-dir]` seals and opens full chunks (a 16383-byte
payload and its length block, in place, nonce changed per sealing, as the
tunnel does) with `chunk_bench` and runs `openssl speed -evp <cipher> -bytes 16384`
and `-bytes 16383` (a full chunk's payload) on the same machine. Percentages
are of the two openssl figures; the target is 85%. Opening includes checking
both tags. Each cipher runs on both sides back to back on the same CPU (a virtual
machine's CPUs need not run at one speed; here one ran a third slower), in
{rounds} rounds, and each figure is the best of its rounds, since a shared
machine's speed drifts by a fifth or more within a minute.

A chunk costs two AEAD messages (the 2-byte length block has its own nonce and
tag), so the per-message work (setting the nonce, finishing the tag, and for
ChaCha20-Poly1305 a ChaCha20 call for the one-time Poly1305 key) is paid
twice per chunk, while `openssl speed` streams one endless message. For
AES-GCM that work is small. For ChaCha20-Poly1305 it is not: a ChaCha20 call
of up to 256 bytes costs OpenSSL about 0.16 µs whatever its length, and its
AEAD makes three per message (key block, bulk, ragged end), so the tunnel
assembles ChaCha20-Poly1305 from OpenSSL's ChaCha20 and Poly1305: the length
block's key and keystream come from one call, and a full chunk's ragged end
runs in the bulk call. That leaves two key-block calls and two Poly1305
finishes per chunk, about 0.5 µs beside the 4.2 µs the stream figure's
16384 bytes take. `floorBench` times just those OpenSSL calls, with nothing
else around them; it is the most any program sealing chunks through OpenSSL
can reach here, and the line below the table gives it. OpenSSL's vectorised
Poly1305 runs only on calls holding whole 128-byte groups, and 16383 is not
one: the tunnel feeds the ragged end in a second call, which doubles
Poly1305's speed on a chunk, but `openssl speed -bytes 16383` does not, hence
its low figure.

{datetime.date.today()}, {platform.system()} {platform.release()}, {ctx.get('num_cpus', '?')} CPUs:

| Cipher | openssl 16384 | openssl 16383 | seal (payload) | open (payload) |
|---|---|---|---|---|
""" + "\n".join(rows) + "\n" + floor_line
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
