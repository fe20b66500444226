// The health file a daemon leaves beside its record, as any process (or a
// hostile one) could leave it; the supervisor shows what it reads there.
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/health.h"

using namespace embrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::int64_t kPid = 4242;
  const TunnelHealth read = decodeTunnelHealth(fuzz::textOf(data, size), kPid);
  // Only the three states reach a reply, and a reason only with "failing".
  FUZZ_CHECK(read.health == "ok" || read.health == "failing" || read.health == "unknown");
  FUZZ_CHECK(read.health == "failing" || read.reason.empty());
  // What belongs to another process is not shown.
  const TunnelHealth other = decodeTunnelHealth(fuzz::textOf(data, size), kPid + 1);
  FUZZ_CHECK(read.health == "unknown" || other.health == "unknown");
  return 0;
}
