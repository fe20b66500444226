// Pasted key text: any text the user could paste, resolved with a deadline
// that has already passed, so a dynamic key fails before any network use;
// then the transport text is read as the tunnel would read it.
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/access_key.h"
#include "host/transport/stream_dialer.h"
#include "host/url.h"

using namespace embrix;

namespace {

// The password of the first user information in `text` that reads as a URL's,
// when it is long enough to be told apart from the words of a message.
std::string passwordIn(std::string_view text) {
  for (std::size_t at = text.find("//"); at != std::string_view::npos;
       at = text.find("//", at + 2)) {
    auto url = parseUrl(text.substr(at >= 3 ? at - 3 : 0));
    if (url && url->hasPassword && url->password.size() >= 6) return url->password;
  }
  return {};
}

// No error text holds a secret unless the text outside the user information
// holds it too.
void checkNoSecret(std::string_view input, const std::string& message) {
  std::string password = passwordIn(input);
  if (password.empty() || message.find(password) == std::string::npos) return;
  FUZZ_CHECK(redactUserInfo(input).find(password) != std::string::npos);
}

bool isFingerprint(const std::string& f) {
  return f.size() == 16 && f.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  const Deadline passed{};  // long gone: a fetch gives up before it starts
  Result<AccessKey> key = resolveAccessKey(passed, text);
  if (!key) {
    FUZZ_CHECK(!key.error().message.empty());
    checkNoSecret(text, key.error().message);
    return 0;
  }
  std::string_view transport = key->transport.reveal();
  FUZZ_CHECK(isFingerprint(key->fingerprint));
  FUZZ_CHECK(key->fingerprint == fingerprintOf(transport));
  FUZZ_CHECK(transport.find('#') == std::string::npos);
  FUZZ_CHECK(!key->label.empty());
  // A resolved key resolves again to itself. The degenerate texts without
  // host, user information or path print as "ss:" and a query, which is no
  // key any more.
  if (!transport.starts_with("ss://")) {
    FUZZ_CHECK(transport == "ss:" || transport.starts_with("ss:?"));
    return 0;
  }
  Result<AccessKey> again = resolveAccessKey(passed, transport);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->transport == key->transport && again->fingerprint == key->fingerprint);
  FUZZ_CHECK(again->serverHost == key->serverHost && again->label == key->label);
  FUZZ_CHECK(again->tunnel.has_value() == key->tunnel.has_value());

  // The key's tunnel is what the dialer reads from its transport text.
  auto fromText = transport::buildStreamDialer(transport);
  FUZZ_CHECK(fromText.has_value() == key->tunnel.has_value());
  if (!key->tunnel) {
    FUZZ_CHECK(fromText.error().message == key->tunnel.error().message);
    FUZZ_CHECK(!key->tunnel.error().message.empty());
    // Judged against the text the dialer reads: the pasted text may repeat
    // a password outside its user information, where it is no secret.
    checkNoSecret(transport, key->tunnel.error().message);
  }
  return 0;
}
