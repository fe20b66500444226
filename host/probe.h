// The exit probe: from which public address and location a key's tunnel
// reaches the internet, read from the CDN's trace page fetched through a
// tunnel connection.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "host/access_key.h"
#include "host/deadline.h"
#include "host/error.h"
#include "host/json.h"

namespace embrix {

// The trace page's host. Its name goes through the tunnel unresolved; the
// Shadowsocks server looks it up.
inline constexpr std::string_view kTraceHost = "cloudflare.com";
inline constexpr std::string_view kTracePath = "/cdn-cgi/trace";

inline constexpr std::chrono::seconds kProbeDeadline{20};
inline constexpr std::chrono::seconds kProbeExchangeLimit{15};
inline constexpr std::size_t kTraceBodyLimit = 4096;
inline constexpr int kMaxRedirects = 10;

struct ExitInfo {
  std::string ip;
  std::string loc;  // empty when the page has no loc line
};

// The ip and loc values of a trace page's "key=value" lines; the later line
// wins, also with an empty value. Fails when the ip value ends up empty.
Result<ExitInfo> parseTrace(std::string_view body);

// Builds a stream dialer from `transportConfig` and fetches the trace page
// through it, bounded by `deadline` and a 15 s limit of the exchange.
Result<ExitInfo> probeExit(Deadline deadline, std::string_view transportConfig);
// The same for a key already read.
Result<ExitInfo> probeExit(Deadline deadline, const keyMeta& key);

// The "probe" command: resolves `key` and probes its tunnel's exit. Gives
// the reply's members {"ok", "ip", "loc", "label"}.
Result<json::OutObject> probeCommand(std::string_view key);

}  // namespace embrix
