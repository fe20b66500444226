// The trace page's body as the exit probe reads it (its first 4096 bytes).
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/probe.h"

using namespace embrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::textOf(data, size);
  Result<ExitInfo> info = parseTrace(body);
  if (!info) {
    FUZZ_CHECK(info.error().message == "no ip in trace response");
    return 0;
  }
  FUZZ_CHECK(!info->ip.empty());
  // Values are parts of single lines of the body.
  FUZZ_CHECK(info->ip.find('\n') == std::string::npos && body.find(info->ip) != body.npos);
  FUZZ_CHECK(info->loc.find('\n') == std::string::npos && body.find(info->loc) != body.npos);
  FUZZ_CHECK(body.find("ip=") != std::string_view::npos);
  return 0;
}
