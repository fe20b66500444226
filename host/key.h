// Access keys: every pasted form of a key (a static ss:// key, a dynamic
// ssconf:// key, a web link with a key in its fragment, a sentence holding a
// key) resolves to one canonical transport text. The fingerprint of that text
// names the tunnel, so the canonical form is fixed to the character.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/deadline.h"
#include "host/error.h"
#include "host/json.h"

namespace embrix {

struct keyMeta {
  std::string Transport;    // canonical ss:// text
  std::string ServerHost;   // without port or brackets; empty when unknown
  std::string Label;        // for display; "Embrix key" when nothing better is known
  std::string Fingerprint;  // 16 lowercase hex digits
};

// Resolves pasted key text. Only a dynamic key touches the network, bounded by
// `deadline` and a 15 s limit of its own.
Result<keyMeta> resolveAccessKey(Deadline deadline, std::string_view text);

// The candidate ss:// text inside already-trimmed pasted text.
Result<std::string> normalizeTransport(Deadline deadline, std::string_view text);

// The canonical form of a candidate beginning "ss://" without a "#"; a
// candidate that does not read as a URL comes back unchanged.
std::string sanitizeSS(std::string_view candidate);

struct ServerDescription {
  std::string serverHost;
  std::string label;
};
ServerDescription describeSS(std::string_view transport);

// Finds "ss://" followed by one or more characters a URI may hold: the
// leftmost match, as long as it goes (it may start inside a word).
struct SSURLPattern {
  std::optional<std::string_view> find(std::string_view text) const;
};
inline constexpr SSURLPattern ssURLRe{};

// First 8 bytes of the SHA-256 of `transport`, as 16 lowercase hex digits.
std::string fingerprintOf(std::string_view transport);

// Fetches the key a dynamic "ssconf://" key points to.
Result<std::string> fetchSSConf(Deadline deadline, std::string_view text);

// The candidate ss:// text in a dynamic key's (trimmed) body.
Result<std::string> parseDynamicKey(std::string_view body);

// A port as the JSON of a dynamic key gives it: a number truncated toward
// zero, or a string holding a decimal integer; nothing otherwise.
std::optional<std::int64_t> asInt(const json::Value& value);
// A string's text; empty for every other kind of value.
std::string asString(const json::Value& value);

// `text` without characters of the Unicode White_Space property at its ends.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace embrix
