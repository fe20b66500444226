#include "host/access_key.h"

#include "host/base64.h"
#include "host/dynamic_key.h"
#include "host/host_port.h"
#include "host/sha256.h"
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
  const std::array<std::uint8_t, 32> digest =
      sha256({reinterpret_cast<const std::uint8_t*>(transport.data()), transport.size()});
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

namespace {

std::unexpected<Error> ambiguousKey() {
  return makeError(
      "ambiguous access key: its server cannot be told apart from its password; a password "
      "holding \"@\", \"/\", \"?\", \"#\", \"|\" or white space must have them percent-encoded");
}

// Refuses a key whose server cannot be told apart from its password (see
// serverPartIsClear), also when the text is the one a legacy key's Base64
// stands for, under both readings (the tunnel's and the label's).
Status checkServerPart(std::string_view candidate) {
  if (!candidate.starts_with(kStaticScheme)) return {};
  std::string_view rest = candidate.substr(kStaticScheme.size());
  if (!serverPartIsClear(rest)) return ambiguousKey();
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return {};
  for (LegacyReading reading : {LegacyReading::tunnel, LegacyReading::label}) {
    auto decoded = decodeLegacyKey(authority, reading);
    if (decoded && !serverPartIsClear(*decoded)) return ambiguousKey();
  }
  return {};
}

// The pattern ends a key at the first character a URI cannot hold, white
// space included. A "@" anywhere after it means that character may have
// been part of the password, and the key found may end inside it: nothing
// in a sentence tells a password's further words from the sentence's own.
Status checkTextAfterKey(std::string_view after) {
  if (after.find('@') != std::string_view::npos) return ambiguousKey();
  return {};
}

// Keys that read but are refused: no tunnel built from them can work, or
// every connection through it would repeat one salt, and with it the
// subkey and the nonces of the AEAD.
Status checkTunnel(const transport::SsSettings& tunnel) {
  // As the label reads it: a JSON key's IPv6 server stands without brackets.
  UrlHostPort server = splitUrlHost(tunnel.serverAddress);
  if (server.hostname.empty() || server.port.empty())
    return makeError("access key names no server with a port");
  std::size_t saltSize = tunnel.cipher->keySize;
  if (tunnel.saltPrefix.size() >= saltSize) {
    return makeError("refused access key: its salt prefix of " +
                     std::to_string(tunnel.saltPrefix.size()) +
                     " bytes leaves no random byte of the " + std::to_string(saltSize) +
                     "-byte salt, so every connection would repeat one salt and its nonces");
  }
  return {};
}

}  // namespace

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
  if (auto match = ssURLRe.find(text)) {
    std::size_t end = static_cast<std::size_t>(match->data() - text.data()) + match->size();
    if (auto clear = checkTextAfterKey(text.substr(end)); !clear)
      return std::unexpected(clear.error());
    return std::string(*match);
  }
  return makeError("expected ss:// or ssconf://");
}

Result<keyMeta> resolveAccessKey(Deadline deadline, std::string_view text,
                                 transport::MasterKey masterKey) {
  text = trimWhiteSpace(text);
  if (text.empty()) return makeError("paste an Embrix access key");
  if (auto at = text.find("#ss://"); at != std::string_view::npos) text.remove_prefix(at + 1);
  auto candidate = normalizeTransport(deadline, text);
  if (!candidate) return std::unexpected(candidate.error());
  // Trimmed again after the cut: white space before a "#" would otherwise stay
  // in a text that does not read as a URL, and resolving the transport text
  // again (as serve mode does with the key file) would give another fingerprint.
  if (auto clear = checkServerPart(trimWhiteSpace(*candidate)); !clear)
    return std::unexpected(clear.error());
  std::string_view trimmed = trimWhiteSpace(cutAt(trimWhiteSpace(*candidate), '#'));
  if (auto refused = refusePlugin(trimmed); !refused) return std::unexpected(refused.error());
  keyMeta key;
  std::string transport = sanitizeSS(trimmed);
  // The printing may unescape a "%40" in a path into a "@", which would make
  // the transport text, read again (as the daemon does), ambiguous.
  if (auto clear = checkServerPart(transport); !clear) return std::unexpected(clear.error());
  ServerDescription server = describeSS(transport);
  key.ServerHost = std::move(server.serverHost);
  key.Label = std::move(server.label);
  key.Fingerprint = fingerprintOf(transport);
  key.Tunnel = transport::readTunnelSettings(transport, masterKey);
  if (key.Tunnel) {
    if (auto usable = checkTunnel(*key.Tunnel); !usable) return std::unexpected(usable.error());
  }
  key.Transport = SecretText(std::move(transport));
  return key;
}

std::optional<std::string> saltWarning(const keyMeta& key) {
  if (!key.Tunnel) return std::nullopt;
  std::size_t saltSize = key.Tunnel->cipher->keySize;
  std::size_t random = saltSize - std::min(saltSize, key.Tunnel->saltPrefix.size());
  if (random >= kSaltRandomBytesWanted) return std::nullopt;
  return "warning: the key's salt prefix leaves " + std::to_string(random) +
         " random bytes of its " + std::to_string(saltSize) + "-byte salt; salts may repeat";
}

Result<std::shared_ptr<const transport::StreamDialer>> buildStreamDialer(const keyMeta& key) {
  if (!key.Tunnel) return std::unexpected(key.Tunnel.error());
  return transport::buildStreamDialer(*key.Tunnel);
}

}  // namespace embrix
