// Dynamic keys: an "ssconf://" key names an HTTPS resource that holds the
// real key. The fetch runs in front of the key reader, which then reads what
// came back like a pasted static key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/deadline.h"
#include "host/error.h"
#include "host/json.h"

namespace embrix {

inline constexpr std::string_view kDynamicScheme = "ssconf://";

// Fetches the key a dynamic "ssconf://" key points to: its candidate ss://
// text.
Result<std::string> fetchSSConf(Deadline deadline, std::string_view text);

// The candidate ss:// text in a dynamic key's (trimmed) body.
Result<std::string> parseDynamicKey(std::string_view body);

// A port as the JSON of a dynamic key gives it: a number truncated toward
// zero, or a string holding a decimal integer; nothing otherwise.
std::optional<std::int64_t> asInt(const json::Value& value);
// A string's text; empty for every other kind of value.
std::string asString(const json::Value& value);

}  // namespace embrix
