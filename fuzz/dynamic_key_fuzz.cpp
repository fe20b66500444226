// The body a dynamic key's server sends back, as the fetch hands it on.
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/access_key.h"
#include "host/dynamic_key.h"
#include "host/unicode.h"

using namespace embrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = trimWhiteSpace(fuzz::textOf(data, size));
  Result<std::string> candidate = parseDynamicKey(body);
  if (!candidate) {
    const std::string& m = candidate.error().message;
    FUZZ_CHECK(m == "ssconf body is not ss:// or JSON" ||
               m == "ssconf JSON missing server, port, method, or password");
    return 0;
  }
  FUZZ_CHECK(candidate->starts_with("ss://"));
  // What a body gives resolves like a pasted static key (no fetch), and the
  // result resolves again to itself.
  const Deadline passed{};
  Result<keyMeta> key = resolveAccessKey(passed, *candidate);
  // The one refusal: a key that needs a plugin, which no tunnel here runs.
  if (!key) {
    FUZZ_CHECK(key.error().message.ends_with(", and plugins are not supported"));
    return 0;
  }
  if (!key->Transport.reveal().starts_with("ss://")) return 0;  // "ss://" alone prints as "ss:"
  Result<keyMeta> again = resolveAccessKey(passed, key->Transport.reveal());
  FUZZ_CHECK(again && again->Transport == key->Transport && again->Fingerprint == key->Fingerprint);
  return 0;
}
