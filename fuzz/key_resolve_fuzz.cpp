// Pasted key text: any text the user could paste, resolved with a deadline
// that has already passed, so a dynamic key fails before any network use;
// then the transport text is read as the tunnel would read it. The leak
// checks look for a password the target planted itself (planted_secret.h),
// in every form a key is pasted in, and ask the code under test nothing
// about what is secret.
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/planted_secret.h"
#include "host/access_key.h"
#include "host/base64.h"
#include "host/transport/stream_dialer.h"

using namespace embrix;

namespace {

bool isFingerprint(const std::string& f) {
  return f.size() == 16 && f.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every byte as "%" and two hexadecimal digits, as a web link may carry a key.
std::string percentEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) out.append({'%', kHex[c >> 4], kHex[c & 0xF]});
  return out;
}

// The planted key in the form the head's first byte picks.
std::string pastedText(const fuzz::PlantedKey& key) {
  const unsigned form = key.head.empty() ? 0 : static_cast<unsigned char>(key.head[0]) % 5;
  switch (form) {
    case 1:  // dynamic
      return key.head + "ssconf://" + key.body();
    case 2:  // legacy Base64 form
      return key.head + "ss://" +
             encodeBase64(key.body(), Base64Alphabet::urlSafe, Base64Padding::none);
    case 3:  // a web link carrying the key in its fragment
      return key.head + "#" + percentEncoded("ss://" + key.body());
    case 4:  // a dynamic key's address with its own scheme
      return key.head + "ssconf://https://" + key.body();
    default:
      return key.head + "ss://" + key.body();
  }
}

void expectNoPiece(std::string_view output) {
  std::string_view piece = fuzz::plantedPieceIn(output);
  if (!piece.empty())
    std::fprintf(stderr, "planted piece %.*s shown in: %.*s\n", static_cast<int>(piece.size()),
                 piece.data(), static_cast<int>(output.size()), output.data());
  FUZZ_CHECK(piece.empty());
}

// Where a piece of the planted password must never be: what people see of a
// key, every error, and the server a tunnel would dial.
void checkPlanted(std::string_view input) {
  fuzz::PlantedKey planted = fuzz::plantedKeyOf(input);
  if (fuzz::fieldsSpellAPiece(planted)) return;
  const std::string text = pastedText(planted);
  Result<keyMeta> key = resolveAccessKey(Deadline{}, text);
  if (!key) {
    expectNoPiece(key.error().message);
    return;
  }
  expectNoPiece(key->Label);
  expectNoPiece(key->ServerHost);
  if (key->Tunnel) {
    expectNoPiece(key->Tunnel->serverAddress);
  } else {
    expectNoPiece(key->Tunnel.error().message);
  }
  auto dialer = transport::buildStreamDialer(key->Transport.reveal());
  if (!dialer) expectNoPiece(dialer.error().message);
}

// The rules every resolution keeps, secret or not.
void checkResolution(std::string_view text) {
  const Deadline passed{};  // long gone: a fetch gives up before it starts
  Result<keyMeta> key = resolveAccessKey(passed, text);
  if (!key) {
    FUZZ_CHECK(!key.error().message.empty());
    return;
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
    return;
  }
  Result<keyMeta> again = resolveAccessKey(passed, transport);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->Transport.reveal() == key->Transport.reveal() &&
             again->Fingerprint == key->Fingerprint);
  FUZZ_CHECK(again->ServerHost == key->ServerHost && again->Label == key->Label);
  FUZZ_CHECK(again->Tunnel.has_value() == key->Tunnel.has_value());

  // The key's tunnel is what the dialer reads from its transport text.
  auto fromText = transport::buildStreamDialer(transport);
  FUZZ_CHECK(fromText.has_value() == key->Tunnel.has_value());
  if (!key->Tunnel) {
    FUZZ_CHECK(fromText.error().message == key->Tunnel.error().message);
    FUZZ_CHECK(!key->Tunnel.error().message.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::textOf(data, size);
  checkResolution(input);
  checkPlanted(input);
  return 0;
}
