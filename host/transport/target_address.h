// The target address header that opens the client-to-server stream, in the
// address form of RFC 1928:
//   0x01 | 4-byte IPv4 address | port      (also for IPv4-mapped IPv6)
//   0x04 | 16-byte IPv6 address | port
//   0x03 | length (1..255) | name bytes | port
// with the port as 2 bytes, most significant first.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "host/error.h"

namespace embrix::transport {

inline constexpr std::size_t kMaxTargetHeaderSize = 1 + 1 + 255 + 2;

// `target` is "host:port", an IPv6 host in brackets. Errors read
// "failed to parse target address".
Result<std::vector<std::uint8_t>> encodeTargetAddress(std::string_view target);

}  // namespace embrix::transport
