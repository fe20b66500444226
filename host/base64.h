// Base64 (RFC 4648) with the leniencies keys in the wild need: line breaks are
// skipped anywhere and bits left over in the last character need not be zero.
#pragma once

#include <string>
#include <string_view>

#include "host/error.h"

namespace embrix {

enum class Base64Alphabet {
  standard,  // section 4: "+" and "/"
  urlSafe,   // section 5: "-" and "_"
};

enum class Base64Padding {
  required,  // input must be padded with "=" to a multiple of four
  none,      // no "=" at all; any "=" is an error
};

// Errors read "illegal base64 data at input byte N", N counting from zero.
Result<std::string> decodeBase64(std::string_view text, Base64Alphabet alphabet,
                                 Base64Padding padding);

std::string encodeBase64(std::string_view data, Base64Alphabet alphabet, Base64Padding padding);

// The two readings of a legacy key, "ss://" and the Base64 form of
// method:password@host:port. They differ on purpose: the tunnel reads what
// other Shadowsocks clients accept, while a label is shown for anything that
// decodes at all.
enum class LegacyReading {
  tunnel,  // URL-safe alphabet without padding, no second attempt
  label,   // padding added as the length wants it; URL-safe alphabet, else standard
};
Result<std::string> decodeLegacyKey(std::string_view encoded, LegacyReading reading);

}  // namespace embrix
