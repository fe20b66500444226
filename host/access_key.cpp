#include "host/access_key.h"

#include <openssl/sha.h>

#include "host/base64.h"
#include "host/dynamic_key.h"
#include "host/host_port.h"
#include "host/unicode.h"
#include "host/url.h"

namespace embrix {
namespace {

constexpr std::string_view kFallbackLabel = "Embrix key";

bool isUriChar(char c) {
  constexpr std::string_view kPunct = "-._~:/?#[]@!$&'()*+,;=%";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kPunct.find(c) != std::string_view::npos;
}

std::string_view cutAt(std::string_view text, char c) {
  return text.substr(0, text.find(c));
}

ServerDescription unknownServer() {
  return {"", std::string(kFallbackLabel)};
}

// Legacy form: the Base64 text between "ss://" and any "#", "/" or "?",
// decoded; nothing when there is an "@" or the text is no Base64.
std::optional<std::string> decodeLegacy(std::string_view text) {
  if (text.starts_with(kStaticScheme)) text.remove_prefix(kStaticScheme.size());
  text = cutAt(cutAt(cutAt(text, '#'), '/'), '?');
  if (text.find('@') != std::string_view::npos) return std::nullopt;
  auto decoded = decodeLegacyKey(text, LegacyReading::label);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Legacy form: the server is after the last "@" of the decoded text.
ServerDescription describeLegacy(std::string_view text) {
  auto decoded = decodeLegacy(text);
  if (!decoded) return unknownServer();
  auto at = decoded->rfind('@');
  if (at == std::string::npos) return unknownServer();
  std::string_view server = std::string_view(*decoded).substr(at + 1);
  auto split = splitHostPort(server);
  if (!split) return {std::string(server), std::string(server)};
  return {std::string(split->host), joinHostPort(split->host, split->port)};
}

ServerDescription describeServer(std::string_view transport) {
  auto url = parseUrlWithoutFragment(transport);
  // A host without user info that reads as Base64 is a legacy key's encoded
  // method, password and server: shown as it stands, it would put the
  // password into every label. Its decoded server is shown instead.
  bool encodedCredentials = url && !url->hasUser && decodeLegacy(transport);
  if (!url || url->host.empty() || encodedCredentials) return describeLegacy(transport);
  UrlHostPort split = splitUrlHost(url->host);
  if (split.port.empty()) return {split.hostname, split.hostname};
  return {split.hostname, joinHostPort(split.hostname, split.port)};
}

// A plugin wraps the Shadowsocks stream in a format of its own, which the
// server then expects; without it every connection would fail in silence.
// Only the plugin's name is shown: its options may hold secrets.
Status refusePlugin(std::string_view transport) {
  auto url = parseUrlWithoutFragment(transport);
  if (!url) return {};
  const std::string plugin = pluginValue(url->rawQuery);
  if (plugin.empty()) return {};
  std::string_view kind = trimWhiteSpace(cutAt(plugin, ';'));
  constexpr std::size_t kMaxShown = 64;
  if (kind.size() > kMaxShown) kind = kind.substr(0, kMaxShown);
  return makeError("this key needs the plugin " + unicode::quote(kind) +
                   ", and plugins are not supported");
}

}  // namespace

std::optional<std::string_view> SSURLPattern::find(std::string_view text) const {
  for (std::size_t at = text.find(kStaticScheme); at != std::string_view::npos;
       at = text.find(kStaticScheme, at + 1)) {
    std::size_t end = at + kStaticScheme.size();
    while (end < text.size() && isUriChar(text[end])) ++end;
    if (end > at + kStaticScheme.size()) return text.substr(at, end - at);
  }
  return std::nullopt;
}

std::string fingerprintOf(std::string_view transport) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(transport.data()), transport.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string sanitizeSS(std::string_view candidate) {
  auto url = parseUrlWithoutFragment(candidate);
  if (!url) return std::string(candidate);
  bool bareHost = !url->hasUser && url->host.empty() && (url->path.empty() || url->path == "/");
  std::string out = "ss:";
  if (!bareHost) out += "//";
  if (url->hasUser) out += escapedUserInfo(*url) + "@";
  out += escapeHost(url->host);
  if (url->path != "/") out += escapedPath(*url);
  std::string prefix = prefixValue(url->rawQuery);
  if (!prefix.empty()) {
    out += "?prefix=" + escapeQueryValue(prefix);
  } else if (url->forceQuery) {
    out += "?";
  }
  return out;
}

ServerDescription describeSS(std::string_view transport) {
  ServerDescription d = describeServer(transport);
  // A host of ":" alone, or nothing after a legacy key's "@", leaves no text
  // to show: that is nothing better than the fallback.
  if (d.label.empty()) return unknownServer();
  return d;
}

Result<std::string> normalizeTransport(Deadline deadline, std::string_view text) {
  if (text.starts_with(kStaticScheme)) return std::string(text);
  if (text.starts_with(kDynamicScheme)) return fetchSSConf(deadline, text);
  if (auto url = parseUrl(text); url && url->fragment.starts_with(kStaticScheme)) {
    return url->fragment;
  }
  if (auto match = ssURLRe.find(text)) return std::string(*match);
  return makeError("expected ss:// or ssconf://");
}

Result<keyMeta> resolveAccessKey(Deadline deadline, std::string_view text) {
  text = trimWhiteSpace(text);
  if (text.empty()) return makeError("paste an Embrix access key");
  if (auto at = text.find("#ss://"); at != std::string_view::npos) text.remove_prefix(at + 1);
  auto candidate = normalizeTransport(deadline, text);
  if (!candidate) return std::unexpected(candidate.error());
  // Trimmed again after the cut: white space before a "#" would otherwise stay
  // in a text that does not read as a URL, and resolving the transport text
  // again (as serve mode does with the key file) would give another fingerprint.
  std::string_view trimmed = trimWhiteSpace(cutAt(trimWhiteSpace(*candidate), '#'));
  if (auto refused = refusePlugin(trimmed); !refused) return std::unexpected(refused.error());
  keyMeta key;
  std::string transport = sanitizeSS(trimmed);
  ServerDescription server = describeSS(transport);
  key.ServerHost = std::move(server.serverHost);
  key.Label = std::move(server.label);
  key.Fingerprint = fingerprintOf(transport);
  key.Tunnel = transport::readTunnelSettings(transport);
  key.Transport = SecretText(std::move(transport));
  return key;
}

Result<std::shared_ptr<const transport::StreamDialer>> buildStreamDialer(const keyMeta& key) {
  if (!key.Tunnel) return std::unexpected(key.Tunnel.error());
  return transport::buildStreamDialer(*key.Tunnel);
}

}  // namespace embrix
