// Sealing and opening full 16 KiB chunks (length block and payload, in
// place, as the tunnel does) per cipher. bench/chunk_vs_openssl.sh compares
// the figures with `openssl speed` on the same machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <openssl/evp.h>

#include "host/transport/cipher.h"

namespace {

using namespace embrix::transport;

constexpr std::size_t kPayload = 0x3FFF;
constexpr std::size_t kChunk = 2 + kTagSize + kPayload + kTagSize;

Aead makeAead(const CipherSpec& cipher) {
  SecretBytes master = deriveMasterKey("bench password", cipher.keySize).value();
  Bytes salt(cipher.keySize, 0x42);
  return std::move(*Aead::create(cipher, *deriveSubkey(master, salt)));
}

bool sealChunk(Aead& aead, std::uint8_t* chunk) {
  chunk[0] = kPayload >> 8;
  chunk[1] = kPayload & 0xff;
  return aead.seal(chunk, 2) && aead.seal(chunk + 2 + kTagSize, kPayload);
}

void sealBench(benchmark::State& state, const char* name) {
  Aead aead = makeAead(*findCipher(name));
  std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state) {
    if (!sealChunk(aead, chunk.data())) {
      state.SkipWithError("chunk did not seal");
      break;
    }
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
    if (!sealChunk(sealer, chunk.data())) {
      state.SkipWithError("chunk did not seal");
      break;
    }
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

// The least any program must spend on a ChaCha20-Poly1305 chunk through
// OpenSSL's ChaCha20 and Poly1305: per message a nonce, a keystream call for
// the one-time key (the 2-byte length block riding in it) and a Poly1305
// pass; the payload's keystream in one call. No wiping, padding or checks, so
// it bounds from below what sealing can cost, and the gap between it and
// `openssl speed` is the price of two messages per chunk.
void chachaFloorBench(benchmark::State& state) {
  const std::uint8_t key[32] = {7};
  std::uint8_t counterAndNonce[16] = {};
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC* poly1305 = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(poly1305);
  EVP_EncryptInit_ex2(cipher, EVP_chacha20(), key, counterAndNonce, nullptr);
  std::vector<std::uint8_t> chunk(kChunk + 64, 0x5a);
  std::uint8_t keyBlocks[128] = {};
  std::uint8_t tag[kTagSize];
  int out = 0;
  std::size_t tagSize = 0;
  const auto message = [&](std::size_t keyBytes, std::uint8_t* text, std::size_t len) {
    ++counterAndNonce[4];
    EVP_EncryptInit_ex2(cipher, nullptr, nullptr, counterAndNonce, nullptr);
    EVP_EncryptUpdate(cipher, keyBlocks, &out, keyBlocks, static_cast<int>(keyBytes));
    if (keyBytes == 64)
      EVP_EncryptUpdate(cipher, text, &out, text, static_cast<int>((len + 63) & ~std::size_t{63}));
    const std::size_t whole = len & ~std::size_t{127};
    EVP_MAC_init(mac, keyBlocks, 32, nullptr);
    if (whole != 0) EVP_MAC_update(mac, text, whole);
    EVP_MAC_update(mac, text + whole, ((len - whole + 15) & ~std::size_t{15}) + 16);
    EVP_MAC_final(mac, tag, &tagSize, kTagSize);
  };
  for (auto _ : state) {
    message(128, chunk.data(), 2);
    message(64, chunk.data() + 2 + kTagSize, kPayload);
    benchmark::DoNotOptimize(chunk.data());
  }
  EVP_MAC_CTX_free(mac);
  EVP_MAC_free(poly1305);
  EVP_CIPHER_CTX_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

// What a new connection spends on keys before its first byte moves: a salt
// of its own, then the subkey and AEAD of each direction.
void connectionKeysBench(benchmark::State& state, const char* name) {
  const CipherSpec& cipher = *findCipher(name);
  SecretBytes master = deriveMasterKey("bench password", cipher.keySize).value();
  Bytes serverSalt(cipher.keySize, 0x42);
  for (auto _ : state) {
    auto salt = makeSalt(cipher.keySize, {});
    auto up = salt ? deriveSubkey(master, *salt) : std::unexpected(salt.error());
    auto down = deriveSubkey(master, serverSalt);
    auto sealer = up ? Aead::create(cipher, *up) : std::unexpected(up.error());
    auto opener = down ? Aead::create(cipher, *down) : std::unexpected(down.error());
    if (!sealer || !opener) {
      state.SkipWithError("keys could not be made");
      break;
    }
    benchmark::DoNotOptimize(sealer->nonce().data());
    benchmark::DoNotOptimize(opener->nonce().data());
  }
}

BENCHMARK_CAPTURE(sealBench, aes - 128 - gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(sealBench, aes - 192 - gcm, "aes-192-gcm");
BENCHMARK_CAPTURE(sealBench, aes - 256 - gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(sealBench, chacha20 - ietf - poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(openBench, aes - 128 - gcm, "aes-128-gcm")->UseManualTime();
BENCHMARK_CAPTURE(openBench, aes - 192 - gcm, "aes-192-gcm")->UseManualTime();
BENCHMARK_CAPTURE(openBench, aes - 256 - gcm, "aes-256-gcm")->UseManualTime();
BENCHMARK_CAPTURE(openBench, chacha20 - ietf - poly1305, "chacha20-ietf-poly1305")->UseManualTime();
BENCHMARK(chachaFloorBench)->Name("floorBench/chacha20 - ietf - poly1305");
BENCHMARK_CAPTURE(connectionKeysBench, aes - 128 - gcm, "aes-128-gcm")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(connectionKeysBench, chacha20 - ietf - poly1305, "chacha20-ietf-poly1305")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
