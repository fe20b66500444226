// Sealing and opening full 16 KiB chunks (length block and payload, in
// place, as the tunnel does) per cipher. bench/chunk_vs_openssl.sh compares
// the figures with `openssl speed` on the same machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "host/transport/cipher.h"

namespace {

using namespace embrix::transport;

constexpr std::size_t kPayload = 0x3FFF;
constexpr std::size_t kChunk = 2 + kTagSize + kPayload + kTagSize;

Aead makeAead(const CipherSpec& cipher) {
  Bytes master = deriveMasterKey("bench password", cipher.keySize);
  Bytes salt(cipher.keySize, 0x42);
  return std::move(*Aead::create(cipher, *deriveSubkey(master, salt)));
}

void sealChunk(Aead& aead, std::uint8_t* chunk) {
  chunk[0] = kPayload >> 8;
  chunk[1] = kPayload & 0xff;
  aead.seal(chunk, 2);
  aead.seal(chunk + 2 + kTagSize, kPayload);
}

void sealBench(benchmark::State& state, const char* name) {
  Aead aead = makeAead(*findCipher(name));
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    sealChunk(aead, chunk.data());
    benchmark::DoNotOptimize(chunk.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// A tag that fails may end the work early, so every opening here succeeds:
// each iteration seals the chunk afresh, untimed, and times the opening.
void openBench(benchmark::State& state, const char* name) {
  Aead sealer = makeAead(*findCipher(name));
  Aead opener = makeAead(*findCipher(name));
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    sealChunk(sealer, chunk.data());
    const auto start = std::chrono::steady_clock::now();
    const bool opened =
        opener.open(chunk.data(), 2) && opener.open(chunk.data() + 2 + kTagSize, kPayload);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (!opened) {
      state.SkipWithError("chunk did not open");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

BENCHMARK_CAPTURE(sealBench, aes - 128 - gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(sealBench, aes - 192 - gcm, "aes-192-gcm");
BENCHMARK_CAPTURE(sealBench, aes - 256 - gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(sealBench, chacha20 - ietf - poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(openBench, aes - 128 - gcm, "aes-128-gcm")->UseManualTime();
BENCHMARK_CAPTURE(openBench, aes - 192 - gcm, "aes-192-gcm")->UseManualTime();
BENCHMARK_CAPTURE(openBench, aes - 256 - gcm, "aes-256-gcm")->UseManualTime();
BENCHMARK_CAPTURE(openBench, chacha20 - ietf - poly1305, "chacha20-ietf-poly1305")->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
