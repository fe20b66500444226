#include "host/transport/target_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace embrix::transport {

namespace {

struct HostAndPort {
  std::string_view host;
  std::uint16_t port = 0;
};

bool splitTarget(std::string_view target, HostAndPort& out) {
  std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return false;
  }
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;
  out.host = host;
  out.port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encodeTargetAddress(std::string_view target) {
  HostAndPort hp;
  if (!splitTarget(target, hp) || hp.host.empty() || hp.host.size() > 255)
    return makeError("failed to parse target address");
  std::vector<std::uint8_t> out;
  out.reserve(kMaxTargetHeaderSize);
  std::string host(hp.host);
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
  out.push_back(static_cast<std::uint8_t>(hp.port >> 8));
  out.push_back(static_cast<std::uint8_t>(hp.port & 0xff));
  return out;
}

}  // namespace embrix::transport
