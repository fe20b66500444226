#include "host/key.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "host/base64.h"
#include "host/http.h"
#include "host/url.h"

namespace embrix {
namespace {

constexpr std::string_view kFallbackLabel = "Embrix key";
constexpr std::string_view kStaticScheme = "ss://";
constexpr std::string_view kDynamicScheme = "ssconf://";
constexpr std::size_t kMaxBody = std::size_t{1} << 20;
constexpr std::chrono::seconds kFetchLimit{15};

// UTF-8 encodings of the White_Space characters beyond ASCII: U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white space character `text` starts (front) or ends (back) with.
std::size_t spaceAt(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if (isAsciiSpace(front ? text.front() : text.back())) return 1;
  auto matches = [&](std::string_view s) {
    return front ? text.starts_with(s) : text.ends_with(s);
  };
  for (auto s : kWideSpaces) {
    if (matches(s)) return s.size();
  }
  return 0;
}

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

std::string labelOf(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

// The host and port after the "@" of a decoded legacy key; the split of
// "host:port" with an IPv6 host in brackets.
std::optional<std::pair<std::string_view, std::string_view>> splitServer(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::size_t hostEnd = colon;  // where a "]" may no longer appear
  std::size_t afterOpen = 0;    // where a "[" may no longer appear
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    afterOpen = 1;
    hostEnd = close + 1;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (text.find('[', afterOpen) != std::string_view::npos) return std::nullopt;
  if (text.find(']', hostEnd) != std::string_view::npos) return std::nullopt;
  return std::pair{host, text.substr(colon + 1)};
}

// Legacy form: the Base64 text between "ss://" and any "#", "/" or "?",
// decoded; nothing when there is an "@" or the text is no Base64.
std::optional<std::string> decodeLegacy(std::string_view text) {
  if (text.starts_with(kStaticScheme)) text.remove_prefix(kStaticScheme.size());
  text = cutAt(cutAt(cutAt(text, '#'), '/'), '?');
  if (text.find('@') != std::string_view::npos) return std::nullopt;
  std::string padded(text);
  if (padded.size() % 4 == 2) padded += "==";
  if (padded.size() % 4 == 3) padded += "=";
  auto decoded = decodeBase64(padded, Base64Alphabet::urlSafe, Base64Padding::required);
  if (!decoded) decoded = decodeBase64(padded, Base64Alphabet::standard, Base64Padding::required);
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
  auto split = splitServer(server);
  if (!split) return {std::string(server), std::string(server)};
  return {std::string(split->first), labelOf(split->first, split->second)};
}

// Later duplicates win, names compared exactly.
const json::Value* member(const json::Object& object, std::string_view name) {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

std::string memberString(const json::Object& object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v ? asString(*v) : std::string();
}

// An optional sign and at least one digit, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> truncateNumber(const json::Value& number) {
  if (auto exact = json::integerOf(number)) return *exact;
  const std::string& t = number.text;
  // strtod, since not every standard library has from_chars for doubles; the
  // JSON reader has checked the literal, and the C locale is never changed.
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(t.c_str(), &end);
  // Numbers beyond the 64-bit range have no port to give.
  if (errno == ERANGE || end != t.c_str() + t.size() || !std::isfinite(d) ||
      d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(std::trunc(d));
}

std::string buildKey(const std::string& server, std::int64_t port, const std::string& method,
                     const std::string& password, const std::string& prefix) {
  std::string key(kStaticScheme);
  key += encodeBase64(method + ":" + password, Base64Alphabet::urlSafe, Base64Padding::none);
  key += "@" + server + ":" + std::to_string(port);
  if (!prefix.empty()) key += "/?prefix=" + escapeQueryValue(prefix);
  return key;
}

std::string fetchAddress(std::string_view text) {
  text.remove_prefix(kDynamicScheme.size());
  text = trimWhiteSpace(text);
  if (text.starts_with("https://") || text.starts_with("http://")) return std::string(text);
  return "https://" + std::string(text);
}

ServerDescription describeServer(std::string_view transport) {
  auto url = parseUrlWithoutFragment(transport);
  // A host without user info that reads as Base64 is a legacy key's encoded
  // method, password and server: shown as it stands, it would put the
  // password into every label. Its decoded server is shown instead.
  bool encodedCredentials = url && !url->hasUser && decodeLegacy(transport);
  if (!url || url->host.empty() || encodedCredentials) return describeLegacy(transport);
  HostPort split = splitHostPort(url->host);
  if (split.port.empty()) return {split.hostname, split.hostname};
  return {split.hostname, labelOf(split.hostname, split.port)};
}

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  while (std::size_t n = spaceAt(text, true)) text.remove_prefix(n);
  while (std::size_t n = spaceAt(text, false)) text.remove_suffix(n);
  return text;
}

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
  keyMeta meta;
  meta.Transport = sanitizeSS(trimmed);
  ServerDescription server = describeSS(meta.Transport);
  meta.ServerHost = std::move(server.serverHost);
  meta.Label = std::move(server.label);
  meta.Fingerprint = fingerprintOf(meta.Transport);
  return meta;
}

std::optional<std::int64_t> asInt(const json::Value& value) {
  if (value.isNumber()) return truncateNumber(value);
  if (value.isString()) return parseDecimal(value.text);
  return std::nullopt;
}

std::string asString(const json::Value& value) {
  return value.isString() ? value.text : "";
}

Result<std::string> parseDynamicKey(std::string_view body) {
  if (body.starts_with(kStaticScheme)) return std::string(trimWhiteSpace(cutAt(body, '\n')));
  if (auto match = ssURLRe.find(body)) return std::string(*match);
  auto doc = json::parse(body);
  if (!doc || !(doc->isObject() || doc->isNull())) {
    return makeError("ssconf body is not ss:// or JSON");
  }
  const json::Object& object = doc->object;
  for (std::string_view name : {"accessKey", "access_key"}) {
    std::string key = memberString(object, name);
    if (key.starts_with(kStaticScheme)) return key;
  }
  std::string server = memberString(object, "server");
  std::string method = memberString(object, "method");
  std::string password = memberString(object, "password");
  const json::Value* portValue = member(object, "server_port");
  std::optional<std::int64_t> port = portValue ? asInt(*portValue) : std::nullopt;
  if (!port || *port == 0 || server.empty() || method.empty() || password.empty()) {
    return makeError("ssconf JSON missing server, port, method, or password");
  }
  return buildKey(server, *port, method, password, memberString(object, "prefix"));
}

Result<std::string> fetchSSConf(Deadline deadline, std::string_view text) {
  std::string address = fetchAddress(text);
  if (auto ok = checkRequestUrl(address); !ok)
    return std::unexpected(wrap("ssconf url", ok.error()));
  HttpOptions options;
  options.timeLimit = kFetchLimit;
  options.deadline = deadline;
  options.maxBody = kMaxBody;
  auto response = httpGet(address, options);
  if (!response) return std::unexpected(wrap("ssconf fetch", response.error()));
  if (response->status != 200) {
    return makeError("ssconf fetch HTTP " + std::to_string(response->status));
  }
  if (response->bodyError) return std::unexpected(wrap("ssconf read", *response->bodyError));
  return parseDynamicKey(trimWhiteSpace(response->body));
}

}  // namespace embrix
