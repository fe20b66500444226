// Pasted key text: any text the user could paste, resolved with a deadline
// that has already passed, so a dynamic key fails before any network use;
// then the transport text is read as the tunnel would read it.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/access_key.h"
#include "host/transport/stream_dialer.h"
#include "host/url.h"

using namespace embrix;

namespace {

// The password of the first user information in `text` that reads as a URL's,
// when it is long enough to be told apart from the words of a message, and
// where it stands in `text` as written.
struct Secret {
  std::string password;
  std::size_t begin = 0, end = 0;
};

Secret passwordIn(std::string_view text) {
  for (std::size_t at = text.find("//"); at != std::string_view::npos;
       at = text.find("//", at + 2)) {
    auto url = parseUrl(text.substr(at >= 3 ? at - 3 : 0));
    if (!url || !url->hasPassword || url->password.size() < 6) continue;
    std::size_t authorityEnd = std::min(text.find_first_of("/?#", at + 2), text.size());
    std::size_t userEnd = text.rfind('@', authorityEnd - 1);
    std::size_t colon = text.find(':', at + 2);
    if (userEnd == std::string_view::npos || userEnd < at + 2 || colon >= userEnd)
      colon = userEnd = at + 2;
    return {url->password, colon + 1, userEnd};
  }
  return {};
}

// `text` with the password as written changed, letters to the other case and
// digits to the next, which keeps how the text reads.
std::string alteredPassword(std::string_view text, const Secret& secret) {
  std::string out(text);
  for (std::size_t i = secret.begin; i < secret.end && i < out.size(); ++i) {
    char& c = out[i];
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    else if (c >= '0' && c <= '9')
      c = static_cast<char>(c == '9' ? '0' : c + 1);
  }
  return out;
}

// No error text holds a secret unless the text outside the user information
// holds it too, or the reader's own wording spells it ("base64 data at
// input"), which shows as the message of the text with the password changed
// still holding it.
template <class MessageOf>
void checkNoSecret(std::string_view input, const std::string& message, MessageOf messageOf) {
  Secret secret = passwordIn(input);
  if (secret.password.empty() || message.find(secret.password) == std::string::npos) return;
  if (redactUserInfo(input).find(secret.password) != std::string::npos) return;
  std::string other = alteredPassword(input, secret);
  FUZZ_CHECK(other != input);
  FUZZ_CHECK(messageOf(other).find(secret.password) != std::string::npos);
}

bool isFingerprint(const std::string& f) {
  return f.size() == 16 && f.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::textOf(data, size);
  const Deadline passed{};  // long gone: a fetch gives up before it starts
  Result<keyMeta> key = resolveAccessKey(passed, text);
  if (!key) {
    FUZZ_CHECK(!key.error().message.empty());
    checkNoSecret(text, key.error().message, [&](std::string_view t) {
      Result<keyMeta> k = resolveAccessKey(passed, t);
      return k ? std::string() : k.error().message;
    });
    return 0;
  }
  std::string_view transport = key->Transport.reveal();
  FUZZ_CHECK(isFingerprint(key->Fingerprint));
  FUZZ_CHECK(key->Fingerprint == fingerprintOf(transport));
  FUZZ_CHECK(transport.find('#') == std::string::npos);
  FUZZ_CHECK(!key->Label.empty());
  // A resolved key resolves again to itself. The degenerate texts without
  // host, user information or path print as "ss:" and a query, which is no
  // key any more.
  if (!transport.starts_with("ss://")) {
    FUZZ_CHECK(transport == "ss:" || transport.starts_with("ss:?"));
    return 0;
  }
  Result<keyMeta> again = resolveAccessKey(passed, transport);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Transport == key->Transport && again->Fingerprint == key->Fingerprint);
  FUZZ_CHECK(again->ServerHost == key->ServerHost && again->Label == key->Label);
  FUZZ_CHECK(again->Tunnel.has_value() == key->Tunnel.has_value());

  // The key's tunnel is what the dialer reads from its transport text.
  auto fromText = transport::buildStreamDialer(transport);
  FUZZ_CHECK(fromText.has_value() == key->Tunnel.has_value());
  if (!key->Tunnel) {
    FUZZ_CHECK(fromText.error().message == key->Tunnel.error().message);
    FUZZ_CHECK(!key->Tunnel.error().message.empty());
    // Judged against the text the dialer reads: the pasted text may repeat
    // a password outside its user information, where it is no secret.
    checkNoSecret(transport, key->Tunnel.error().message, [](std::string_view t) {
      auto dialer = transport::buildStreamDialer(t);
      return dialer ? std::string() : dialer.error().message;
    });
  }
  return 0;
}
