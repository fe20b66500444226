// Pasted key text: any text the user could paste, resolved with a deadline
// that has already passed, so a dynamic key fails before any network use;
// then the transport text is read as the tunnel would read it.
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/key.h"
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
  Result<keyMeta> meta = resolveAccessKey(passed, text);
  if (!meta) {
    FUZZ_CHECK(!meta.error().message.empty());
    checkNoSecret(text, meta.error().message);
    return 0;
  }
  FUZZ_CHECK(isFingerprint(meta->Fingerprint));
  FUZZ_CHECK(meta->Fingerprint == fingerprintOf(meta->Transport));
  FUZZ_CHECK(meta->Transport.find('#') == std::string::npos);
  FUZZ_CHECK(!meta->Label.empty());
  // A resolved key resolves again to itself. The degenerate texts without
  // host, user information or path print as "ss:" and a query, which is no
  // key any more.
  if (!meta->Transport.starts_with("ss://")) {
    FUZZ_CHECK(meta->Transport == "ss:" || meta->Transport.starts_with("ss:?"));
    return 0;
  }
  Result<keyMeta> again = resolveAccessKey(passed, meta->Transport);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Transport == meta->Transport && again->Fingerprint == meta->Fingerprint);
  FUZZ_CHECK(again->ServerHost == meta->ServerHost && again->Label == meta->Label);

  auto dialer = transport::buildStreamDialer(meta->Transport);
  if (!dialer) {
    FUZZ_CHECK(!dialer.error().message.empty());
    // Judged against the text the dialer reads: the pasted text may repeat
    // a password outside its user information, where it is no secret.
    checkNoSecret(meta->Transport, dialer.error().message);
  }
  return 0;
}
