// A request's JSON text as the extension could send it.
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/json.h"
#include "host/native.h"

using namespace embrix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  Result<NativeRequest> request = decodeNativeRequest(text);
  // The request reader and the full reader agree on what is JSON.
  Result<json::Value> full = json::parse(text);
  Result<json::Value> top = json::parseTop(text);
  FUZZ_CHECK(full.has_value() == top.has_value());
  if (full) FUZZ_CHECK(full->kind == top->kind);
  if (!request) {
    FUZZ_CHECK(!request.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(top && (top->isObject() || top->isNull()));
  // Decoded texts are valid UTF-8, so writing them and reading them back
  // gives them unchanged.
  json::OutObject out{
      {"cmd", request->Cmd}, {"key", request->Key}, {"fingerprint", request->Fingerprint}};
  Result<NativeRequest> again = decodeNativeRequest(json::encode(out));
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Cmd == request->Cmd && again->Key == request->Key &&
             again->Fingerprint == request->Fingerprint);
  return 0;
}
