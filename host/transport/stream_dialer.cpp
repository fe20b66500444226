#include "host/transport/stream_dialer.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "host/base64.h"
#include "host/transport/target_address.h"
#include "host/unicode.h"
#include "host/url.h"

namespace embrix::transport {

namespace {

// A config part is a key: once a "#", "?", "/" or "@" inside its password
// has shifted the URL's parts, any of them may hold a piece of the password.
// Only its scheme, and the host of a part that read with user info (which
// is its server), are ever quoted; its URL reading quotes the scheme alone.
std::string quotablePart(const Url& url) {
  std::string out = url.scheme + "://";
  if (url.hasUser) out += escapeHost(url.host);
  return out;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// True when `name` is one of the blank-separated words of `list`, letter
// case aside.
bool listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    std::size_t blank = list.find(' ');
    if (equalsNoCase(list.substr(0, blank), name)) return true;
    list.remove_prefix(blank == std::string_view::npos ? list.size() : blank + 1);
  }
  return false;
}

// Whatever stands before the first ":" of the user info is shown only when
// it is a name other Shadowsocks software gives a cipher: a key written
// "password:method", or with its ":" missing or shifted, would otherwise put
// the password into the message.
std::string shownCipherName(std::string_view name) {
  constexpr std::string_view kOtherCiphers =
      "none plain table rc4 rc4-md5 rc4-md5-6 aes-128-cfb aes-192-cfb aes-256-cfb aes-128-ctr "
      "aes-192-ctr aes-256-ctr aes-128-ofb aes-192-ofb aes-256-ofb aes-128-cfb8 aes-192-cfb8 "
      "aes-256-cfb8 camellia-128-cfb camellia-192-cfb camellia-256-cfb bf-cfb cast5-cfb des-cfb "
      "idea-cfb rc2-cfb seed-cfb salsa20 chacha20 chacha20-ietf xchacha20 "
      "xchacha20-ietf-poly1305 aead_xchacha20_poly1305 aes-128-ccm aes-256-ccm aes-128-gcm-siv "
      "aes-256-gcm-siv 2022-blake3-aes-128-gcm 2022-blake3-aes-256-gcm "
      "2022-blake3-chacha20-poly1305 2022-blake3-chacha8-poly1305";
  return listed(kOtherCiphers, name) ? std::string(name) : "(name not shown)";
}

// Part kinds other transports know. Any other scheme may be a piece of a
// password cut off at a "|", and is not shown.
std::string shownKind(std::string_view kind) {
  constexpr std::string_view kKnownKinds =
      "disorder do53 doh h2connect h3connect httpconnect override socks5 split tls tlsfrag ws";
  return listed(kKnownKinds, kind) ? "'" + std::string(kind) + "'" : "(not shown)";
}

Result<Bytes> parsePrefix(std::string_view value) {
  Bytes out;
  while (!value.empty()) {
    unicode::Decoded d = unicode::decodeRune(value);
    char32_t rune = d.valid ? d.rune : unicode::kReplacement;
    if (rune > 0xFF)
      return makeError("failed to parse prefix: character out of range: " +
                       std::to_string(static_cast<std::uint32_t>(rune)));
    out.push_back(static_cast<std::uint8_t>(rune));
    value.remove_prefix(d.size);
  }
  return out;
}

// Cipher, master key and salt prefix from "method:password" and a raw query.
Result<SsSettings> settingsFrom(std::string_view cipherInfo, std::string serverAddress,
                                std::string_view rawQuery, MasterKey derive) {
  std::size_t colon = cipherInfo.find(':');
  if (colon == std::string_view::npos) return makeError("invalid cipher info: no ':' separator");
  std::string_view name = cipherInfo.substr(0, colon);
  SsSettings s;
  s.serverAddress = std::move(serverAddress);
  s.cipher = findCipher(name);
  if (s.cipher == nullptr)
    return makeError("failed to create cipher: unsupported cipher " + shownCipherName(name));
  if (derive == MasterKey::derive) {
    Result<SecretBytes> masterKey =
        deriveMasterKey(cipherInfo.substr(colon + 1), s.cipher->keySize);
    if (!masterKey) return std::unexpected(wrap("failed to create cipher", masterKey.error()));
    s.masterKey = std::move(*masterKey);
  }
  Result<Bytes> prefix = parsePrefix(prefixValue(rawQuery));
  if (!prefix) return std::unexpected(prefix.error());
  s.saltPrefix = std::move(*prefix);
  return s;
}

Result<SsSettings> readSip002(const Url& url, MasterKey derive) {
  if (url.host.empty()) return makeError("host not specified");
  std::string userInfo = escapedUserInfo(url);
  Result<std::string> decoded =
      decodeBase64(userInfo, Base64Alphabet::urlSafe, Base64Padding::none);
  if (!decoded) decoded = decodeBase64(userInfo, Base64Alphabet::standard, Base64Padding::required);
  std::string cipherInfo = decoded ? *decoded : userInfo;
  return settingsFrom(cipherInfo, url.host, url.rawQuery, derive);
}

Result<SsSettings> readLegacy(const Url& url, MasterKey derive) {
  if (url.host.empty()) return makeError("host not specified");
  Result<std::string> decoded = decodeLegacyKey(url.host, LegacyReading::tunnel);
  if (!decoded)
    return makeError("failed to decode host string [" + quotablePart(url) +
                     "]: " + decoded.error().message);
  std::string inner = "ss://" + *decoded;
  if (url.hasFragment) inner += "#" + url.fragment;
  Result<Url> innerUrl = parseKeyUrl(inner);
  if (!innerUrl) return std::unexpected(wrap("failed to parse config part", innerUrl.error()));
  if (!innerUrl->hasUser) return makeError("invalid user info");
  return settingsFrom(escapedUserInfo(*innerUrl), innerUrl->host, innerUrl->rawQuery, derive);
}

// The "ss" layer over the base connector.
class SsDialer final : public StreamDialer {
 public:
  explicit SsDialer(SsSettings settings) : settings_(std::move(settings)) {}

  asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> open(
      asio::any_io_executor executor, std::string target, Deadline deadline) const override {
    // A target no header can name fails before any connection is made.
    Result<std::vector<std::uint8_t>> header = encodeTargetAddress(target);
    if (!header) co_return std::unexpected(header.error());
    Result<asio::ip::tcp::socket> socket = co_await connectServer(executor, deadline);
    if (!socket) co_return std::unexpected(socket.error());
    co_return TunnelConnection::start(std::move(*socket), settings_, std::move(*header));
  }

  asio::awaitable<Result<asio::ip::tcp::socket>> connectServer(asio::any_io_executor executor,
                                                               Deadline deadline) const override {
    return dialTcp(std::move(executor), settings_.serverAddress, deadline);
  }

  Result<std::unique_ptr<TunnelConnection>> openOver(asio::ip::tcp::socket socket,
                                                     std::string target) const override {
    Result<std::vector<std::uint8_t>> header = encodeTargetAddress(target);
    if (!header) return std::unexpected(header.error());
    return TunnelConnection::start(std::move(socket), settings_, std::move(*header));
  }

 private:
  SsSettings settings_;
};

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// SIP002 first; when that fails for any reason, the legacy reading, whose
// error is the one reported.
Result<SsSettings> readSsPart(const Url& url, MasterKey derive = MasterKey::derive) {
  Result<SsSettings> sip002 = readSip002(url, derive);
  if (sip002) return sip002;
  return readLegacy(url, derive);
}

}  // namespace

Result<SsSettings> parseSsPart(std::string_view part) {
  Result<Url> url = parseKeyUrl(part);
  if (!url) return std::unexpected(wrap("part is not a valid URL", url.error()));
  return readSsPart(*url);
}

Result<SsSettings> readTunnelSettings(std::string_view transportText, MasterKey masterKey) {
  std::string_view text = trimWhiteSpace(transportText);
  std::optional<SsSettings> layer;
  for (;;) {
    std::size_t bar = text.find('|');
    std::string piece(trimWhiteSpace(text.substr(0, bar)));
    if (piece.empty()) return makeError("empty config part");
    if (piece.find(':') == std::string::npos) piece += ":";
    Result<Url> url = parseKeyUrl(piece);
    if (!url) return std::unexpected(wrap("part is not a valid URL", url.error()));
    // "ss" is the only kind registered; it runs over the base connector.
    std::string kind = lowerAscii(url->scheme);
    if (kind != "ss") return makeError("config type " + shownKind(kind) + " is not registered");
    Result<SsSettings> settings = readSsPart(*url, masterKey);
    if (!settings) return std::unexpected(settings.error());
    if (layer) return makeError("an ss layer can only run over the base connector");
    layer = std::move(*settings);
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return std::move(*layer);
}

std::shared_ptr<const StreamDialer> buildStreamDialer(SsSettings settings) {
  return std::make_shared<SsDialer>(std::move(settings));
}

Result<std::shared_ptr<const StreamDialer>> buildStreamDialer(std::string_view transportText) {
  Result<SsSettings> settings = readTunnelSettings(transportText);
  if (!settings) return std::unexpected(settings.error());
  return buildStreamDialer(std::move(*settings));
}

}  // namespace embrix::transport
