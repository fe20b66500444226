// What every fuzz target shares: the entry point's signature and a check that
// stops the run when an invariant breaks, so the engine saves the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace embrix::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

}  // namespace embrix::fuzz

// Unlike assert, stays on in release builds: the invariant is the point.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::embrix::fuzz::violated(#cond, __FILE__, __LINE__))
