// "host:port" texts: the one reading and the one writing of an address with
// its port, an IPv6 host standing in square brackets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace embrix {

struct HostPortView {
  std::string_view host;  // brackets taken off
  std::string_view port;  // any text, possibly empty
};

// Splits at the last ":". A host holding a ":" must stand in brackets, and a
// bracket anywhere but around the host fails, so no reading can lose a bracket
// and name another host. The failure is the reason alone, worded for the
// messages that quote the address in front of it ("missing port in address").
std::expected<HostPortView, std::string_view> splitHostPort(std::string_view text);

// The host in brackets when it holds a ":" (or begins with a bracket, which a
// reader would otherwise take off), then ":" and the port.
std::string joinHostPort(std::string_view host, std::string_view port);
std::string joinHostPort(std::string_view host, std::uint16_t port);

// A URL's host as a key's label shows it: split at the last ":" only when
// nothing but digits (possibly none) follow it, else all of it is the host;
// brackets around the host are taken off. More lenient than splitHostPort on
// purpose: a URL host never fails to show.
struct UrlHostPort {
  std::string hostname;
  std::string port;  // empty when none or empty
};
UrlHostPort splitUrlHost(std::string_view host);

}  // namespace embrix
