#include "host/transport/stream_dialer.h"

#include <functional>
#include <map>

#include "host/base64.h"
#include "host/transport/target_address.h"
#include "host/unicode.h"
#include "host/url.h"

namespace embrix::transport {

namespace {

bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    unicode::Decoded d = unicode::decodeRune(text);
    if (!d.valid || !isWhiteSpace(d.rune)) break;
    text.remove_prefix(d.size);
  }
  // White space runes are at most 3 bytes long; look back that far.
  while (!text.empty()) {
    std::size_t size = 0;
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
      unicode::Decoded d = unicode::decodeRune(text.substr(text.size() - back));
      if (d.valid && d.size == back && isWhiteSpace(d.rune)) size = back;
    }
    if (size == 0) break;
    text.remove_suffix(size);
  }
  return text;
}

// The raw authority's host (after any user info) of a part, as written.
std::string_view writtenHost(std::string_view part) {
  std::size_t start = part.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = part.substr(start + 2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

// In a part without user info the host may be Base64 credentials (the
// legacy form), so messages must not quote it.
Error hideHost(Error e, std::string_view part) {
  std::string_view authority = part.substr(0, part.find_first_of("?#"));
  if (authority.find('@') != std::string_view::npos) return e;
  std::string_view host = writtenHost(part);
  if (host.empty()) return e;
  for (std::size_t at; (at = e.message.find(host)) != std::string::npos;)
    e.message.erase(at, host.size());
  return e;
}

// The part written as a URL without user info, and without its host when it
// has no user info.
std::string quotablePart(const Url& url) {
  std::string out = url.scheme + "://";
  if (url.hasUser) out += escapeHost(url.host);
  std::string path = escapedPath(url);
  if (!path.empty() && path.front() != '/') out += "/";
  out += path;
  if (!url.rawQuery.empty() || url.forceQuery) out += "?" + url.rawQuery;
  if (url.hasFragment) out += "#" + escapePath(url.fragment);
  return out;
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
                                std::string_view rawQuery) {
  std::size_t colon = cipherInfo.find(':');
  if (colon == std::string_view::npos) return makeError("invalid cipher info: no ':' separator");
  std::string_view name = cipherInfo.substr(0, colon);
  SsSettings s;
  s.serverAddress = std::move(serverAddress);
  s.cipher = findCipher(name);
  if (s.cipher == nullptr)
    return makeError("failed to create cipher: unsupported cipher " + std::string(name));
  s.masterKey = deriveMasterKey(cipherInfo.substr(colon + 1), s.cipher->keySize);
  Result<Bytes> prefix = parsePrefix(prefixValue(rawQuery));
  if (!prefix) return std::unexpected(prefix.error());
  s.saltPrefix = std::move(*prefix);
  return s;
}

Result<SsSettings> readSip002(const Url& url) {
  if (url.host.empty()) return makeError("host not specified");
  std::string userInfo = escapedUserInfo(url);
  Result<std::string> decoded =
      decodeBase64(userInfo, Base64Alphabet::urlSafe, Base64Padding::none);
  if (!decoded) decoded = decodeBase64(userInfo, Base64Alphabet::standard, Base64Padding::required);
  std::string cipherInfo = decoded ? *decoded : userInfo;
  return settingsFrom(cipherInfo, url.host, url.rawQuery);
}

Result<SsSettings> readLegacy(const Url& url, std::string_view part) {
  if (url.host.empty()) return makeError("host not specified");
  Result<std::string> decoded =
      decodeBase64(url.host, Base64Alphabet::urlSafe, Base64Padding::none);
  if (!decoded)
    return makeError("failed to decode host string [" + quotablePart(url) +
                     "]: " + decoded.error().message);
  std::string inner = "ss://" + *decoded;
  if (url.hasFragment) inner += "#" + url.fragment;
  Result<Url> innerUrl = parseUrl(inner);
  if (!innerUrl)
    return std::unexpected(hideHost(wrap("failed to parse config part", innerUrl.error()), inner));
  (void)part;
  if (!innerUrl->hasUser) return makeError("invalid user info");
  return settingsFrom(escapedUserInfo(*innerUrl), innerUrl->host, innerUrl->rawQuery);
}

// The "ss" layer over the base connector.
class SsDialer final : public StreamDialer {
 public:
  explicit SsDialer(SsSettings settings) : settings_(std::move(settings)) {}

  asio::awaitable<Result<std::unique_ptr<TunnelConnection>>> open(
      asio::any_io_executor executor, std::string target, Deadline deadline) const override {
    Result<std::vector<std::uint8_t>> header = encodeTargetAddress(target);
    if (!header) co_return std::unexpected(header.error());
    Result<asio::ip::tcp::socket> socket =
        co_await dialTcp(executor, settings_.serverAddress, deadline);
    if (!socket) co_return std::unexpected(socket.error());
    co_return TunnelConnection::start(std::move(*socket), settings_, std::move(*header));
  }

 private:
  SsSettings settings_;
};

// A layer's builder gets the part's URL and text and the layer below it
// (nullptr for the base connector).
using PartBuilder = std::function<Result<std::shared_ptr<const StreamDialer>>(
    const Url& url, std::string_view part, std::shared_ptr<const StreamDialer> below)>;

std::map<std::string, PartBuilder> defaultRegistry() {
  std::map<std::string, PartBuilder> registry;
  registry["ss"] =
      [](const Url&, std::string_view part,
         std::shared_ptr<const StreamDialer> below) -> Result<std::shared_ptr<const StreamDialer>> {
    Result<SsSettings> settings = parseSsPart(part);
    if (!settings) return std::unexpected(settings.error());
    if (below) return makeError("an ss layer can only run over the base connector");
    return std::make_shared<SsDialer>(std::move(*settings));
  };
  return registry;
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

Result<SsSettings> parseSsPart(std::string_view part) {
  Result<Url> url = parseUrl(part);
  if (!url) return std::unexpected(hideHost(wrap("part is not a valid URL", url.error()), part));
  Result<SsSettings> sip002 = readSip002(*url);
  if (sip002) return sip002;
  return readLegacy(*url, part);
}

Result<std::shared_ptr<const StreamDialer>> buildStreamDialer(std::string_view transportText) {
  std::map<std::string, PartBuilder> registry = defaultRegistry();
  std::string_view text = trimWhiteSpace(transportText);
  std::shared_ptr<const StreamDialer> layer;
  for (;;) {
    std::size_t bar = text.find('|');
    std::string piece(trimWhiteSpace(text.substr(0, bar)));
    if (piece.empty()) return makeError("empty config part");
    if (piece.find(':') == std::string::npos) piece += ":";
    Result<Url> url = parseUrl(piece);
    if (!url) return std::unexpected(hideHost(wrap("part is not a valid URL", url.error()), piece));
    std::string kind = lowerAscii(url->scheme);
    auto builder = registry.find(kind);
    if (builder == registry.end()) return makeError("config type '" + kind + "' is not registered");
    Result<std::shared_ptr<const StreamDialer>> built = builder->second(*url, piece, layer);
    if (!built) return std::unexpected(built.error());
    layer = std::move(*built);
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  return layer;
}

}  // namespace embrix::transport
