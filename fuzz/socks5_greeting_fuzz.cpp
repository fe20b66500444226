// A SOCKS5 client's first bytes: the greeting (method selection).
#include <algorithm>
#include <span>

#include "fuzz/fuzz_support.h"
#include "host/socks5/wire.h"

using namespace embrix::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  GreetingParse g = parseGreeting(bytes);
  FUZZ_CHECK(g.status != ParseStatus::failed);
  if (g.status == ParseStatus::needMore) {
    FUZZ_CHECK(size < 2 || size < 2 + std::size_t{data[1]});
    return 0;
  }
  FUZZ_CHECK(g.consumed == 2 + std::size_t{data[1]} && g.consumed <= size);
  FUZZ_CHECK(g.version == data[0]);
  auto methods = bytes.subspan(2, data[1]);
  FUZZ_CHECK(g.offersNoAuth == (std::find(methods.begin(), methods.end(), 0) != methods.end()));
  // Never one read taken for one message: every shorter prefix wants more,
  // and bytes behind the greeting change nothing.
  FUZZ_CHECK(parseGreeting(bytes.first(g.consumed - 1)).status == ParseStatus::needMore);
  GreetingParse alone = parseGreeting(bytes.first(g.consumed));
  FUZZ_CHECK(alone.status == ParseStatus::done && alone.consumed == g.consumed &&
             alone.offersNoAuth == g.offersNoAuth);
  return 0;
}
