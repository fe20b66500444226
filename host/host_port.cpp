/*
 * Splits and joins addresses made of a host and a port. splitHostPort is strict and returns views
 * into the caller's text, which must outlive them; joinHostPort writes the form it reads;
 * splitUrlHost accepts any text and returns copies.
 */
#include "host/host_port.h"

#include <algorithm>

namespace embrix {

std::expected<HostPortView, std::string_view> splitHostPort(std::string_view text) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(kMissingPort);
  HostPortView out{text.substr(0, colon), text.substr(colon + 1)};
  std::size_t openFrom = 0;   // where a "[" may no longer stand
  std::size_t closeFrom = 0;  // where a "]" may no longer stand
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in address");
    // The last colon must directly follow the bracket. "[::1]" has its last colon inside and lacks
    // a port, while "[::1]:80:90" has a colon after the bracket but not the last one.
    if (close + 1 != colon) {
      if (close + 1 < text.size() && text[close + 1] == ':') return std::unexpected(kTooManyColons);
      return std::unexpected(kMissingPort);
    }
    out.host = text.substr(1, close - 1);
    // The searches below skip the pair just accepted, so "[[::1]:80" still fails on its second
    // "[".
    openFrom = 1;
    closeFrom = close + 1;
  } else if (out.host.find(':') != std::string_view::npos) {
    return std::unexpected(kTooManyColons);
  }
  if (text.find('[', openFrom) != std::string_view::npos)
    return std::unexpected("unexpected '[' in address");
  if (text.find(']', closeFrom) != std::string_view::npos)
    return std::unexpected("unexpected ']' in address");
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // Room for two brackets and the colon.
  out.reserve(host.size() + port.size() + 3);
  if (host.find(':') != std::string_view::npos || host.starts_with('[')) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string joinHostPort(std::string_view host, std::uint16_t port) {
  return joinHostPort(host, std::to_string(port));
}

UrlHostPort splitUrlHost(std::string_view host) {
  UrlHostPort out;
  const std::size_t colon = host.rfind(':');
  // all_of holds for an empty range, so "host:" yields the hostname "host" and an empty port.
  if (colon != std::string_view::npos && std::all_of(host.begin() + colon + 1, host.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; })) {
    out.port.assign(host.substr(colon + 1));
    host = host.substr(0, colon);
  }
  // Done after the port is cut off: "[::1]:443" is "[::1]" by now and becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  out.hostname.assign(host);
  return out;
}

}  // namespace embrix
