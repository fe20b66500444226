#include "host/dynamic_key.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "host/access_key.h"
#include "host/base64.h"
#include "host/http.h"
#include "host/unicode.h"
#include "host/url.h"

namespace embrix {
namespace {

constexpr std::size_t kMaxBody = std::size_t{1} << 20;
constexpr std::chrono::seconds kFetchLimit{15};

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
                     const std::string& password, const std::string& prefix,
                     const std::string& plugin) {
  std::string key(kStaticScheme);
  key += encodeBase64(method + ":" + password, Base64Alphabet::urlSafe, Base64Padding::none);
  // Not joinHostPort: an IPv6 server goes in without brackets. The tunnels
  // and key files of JSON keys already out there are named by the
  // fingerprint of exactly this text.
  key += "@" + server + ":" + std::to_string(port);
  if (!prefix.empty()) key += "/?prefix=" + escapeQueryValue(prefix);
  // Carried into the key so that reading it refuses the plugin, as it does
  // for a pasted key.
  if (!plugin.empty())
    key += (prefix.empty() ? "/?plugin=" : "&plugin=") + escapeQueryValue(plugin);
  return key;
}

std::string fetchAddress(std::string_view text) {
  text.remove_prefix(kDynamicScheme.size());
  text = trimWhiteSpace(text);
  if (text.starts_with("https://") || text.starts_with("http://")) return std::string(text);
  return "https://" + std::string(text);
}

}  // namespace

std::optional<std::int64_t> asInt(const json::Value& value) {
  if (value.isNumber()) return truncateNumber(value);
  if (value.isString()) return parseDecimal(value.text);
  return std::nullopt;
}

std::string asString(const json::Value& value) {
  return value.isString() ? value.text : "";
}

Result<std::string> parseDynamicKey(std::string_view body) {
  if (body.starts_with(kStaticScheme))
    return std::string(trimWhiteSpace(body.substr(0, body.find('\n'))));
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
  return buildKey(server, *port, method, password, memberString(object, "prefix"),
                  memberString(object, "plugin"));
}

Result<std::string> fetchSSConf(Deadline deadline, std::string_view text) {
  std::string address = fetchAddress(text);
  // Whatever may be a piece of the password is never fetched, and so never
  // reaches a name lookup, nor an error text of the HTTP client.
  if (!serverPartIsClear(std::string_view(address).substr(address.find("//") + 2))) {
    return makeError(
        "ssconf url: ambiguous address: its host cannot be told apart from its user "
        "information; a \"@\", \"/\", \"?\", \"#\", \"|\" or white space in a password must be "
        "percent-encoded");
  }
  if (auto read = parseKeyUrl(address); !read)
    return std::unexpected(wrap("ssconf url", read.error()));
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
