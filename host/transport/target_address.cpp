#include "host/transport/target_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "host/host_port.h"

namespace embrix::transport {

namespace {

// A port is a decimal number up to 65535, written with at most five digits.
bool parsePort(std::string_view text, std::uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encodeTargetAddress(std::string_view target) {
  auto split = splitHostPort(target);
  std::uint16_t port = 0;
  if (!split || split->host.empty() || split->host.size() > 255 || !parsePort(split->port, port))
    return makeError("failed to parse target address");
  std::vector<std::uint8_t> out;
  out.reserve(kMaxTargetHeaderSize);
  std::string host(split->host);
  std::uint8_t v4[4];
  std::uint8_t v6[16];
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // inet_pton reads up to a NUL, so "127.0.0.1\0x" would pass for 127.0.0.1:
  // a host holding one is never a literal and goes to the server whole, as a name.
  const bool literalText = host.find('\0') == std::string::npos;
  if (literalText && inet_pton(AF_INET, host.c_str(), v4) == 1) {
    out.push_back(0x01);
    out.insert(out.end(), v4, v4 + 4);
  } else if (literalText && inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    if (std::memcmp(v6, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      out.push_back(0x01);
      out.insert(out.end(), v6 + 12, v6 + 16);
    } else {
      out.push_back(0x04);
      out.insert(out.end(), v6, v6 + 16);
    }
  } else {
    out.push_back(0x03);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return out;
}

}  // namespace embrix::transport
