/*
 * Tracks live wiping scopes in one process-wide counter and overwrites stack and string memory
 * with OPENSSL_cleanse, which compilers don't optimize away.
 */
#include "host/secret_memory.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <atomic>

namespace embrix {
namespace {

// A count rather than a flag, so scopes can nest: when the inner of two ends, 1 remains.
std::atomic<int> wipingScopes{0};

}  // namespace

FreedMemoryWiping::FreedMemoryWiping() noexcept {
  wipingScopes.fetch_add(1, std::memory_order_relaxed);
}

FreedMemoryWiping::~FreedMemoryWiping() {
  wipingScopes.fetch_sub(1, std::memory_order_relaxed);
}

bool freedMemoryWiped() noexcept {
  return wipingScopes.load(std::memory_order_relaxed) > 0;
}

// Not inlined, so the area lies below the caller's frame.
[[gnu::noinline]] void wipeStackBelow() noexcept {
  unsigned char area[64 * 1024];
  OPENSSL_cleanse(area, sizeof area);
}

void wipeText(std::string& text) noexcept {
  // Capacity, not size: a longer earlier value may linger past the end.
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

void disableCoreDumps() noexcept {
  // The hard limit is zero too, so an unprivileged process cannot raise it again.
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace embrix
