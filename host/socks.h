// Serve mode: the tunnel daemon's entry. One process per access key offers a
// SOCKS5 port on loopback and carries every CONNECT through a Shadowsocks
// tunnel connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "host/error.h"
#include "host/socks5/server.h"
#include "host/transport/stream_dialer.h"

namespace embrix {

namespace transport {
class WarmPool;
}
class HealthMonitor;

// Runs serve mode with the arguments after "serve"; returns the exit status
// (0 or 2) or ends the process through fatal (1).
int serveMain(int argc, char** argv);

struct ServeOptions {
  std::string listen = "127.0.0.1:0";
  std::string keyFile;
  std::string stateFile;
};

struct ServeOptionsParse {
  enum class Outcome { run, help, version, error };
  Outcome outcome = Outcome::run;
  ServeOptions options;
  std::string error;  // Outcome::error: the parser's complaint
};

// Options take one dash or two and their value after "=" or as the next
// argument; "--" ends them, and so does the first argument that is no option.
ServeOptionsParse parseServeOptions(const std::vector<std::string>& args);

// The listing printed for -h and after a parse error.
std::string serveUsage();

// Whether a listener on this address serves this machine alone; any other
// (the unspecified address included) gets a warning at start.
bool loopbackOnly(const asio::ip::address& listening);

// Runs the daemon until SIGINT or SIGTERM (nothing returned) or until the
// listener fails (that error). Its tunnel record exists only while it serves.
Status runServe(const std::string& listen, const std::string& keyFile,
                const std::string& stateFile);

// Names are never resolved here: the Shadowsocks server resolves them.
struct passthroughResolver {
  std::optional<asio::ip::address> resolve(std::string_view) const { return std::nullopt; }
};

// Opens a tunnel connection to the request's destination, by name when it
// has one, so no DNS query leaves this host; over a warm connection from
// `pool` when it has one. `health`, when given, learns how the dial and the
// connection went; it must outlive the connection.
asio::awaitable<Result<std::unique_ptr<socks5::Upstream>>> dialViaTunnel(
    std::shared_ptr<const transport::StreamDialer> dialer, const socks5::Request& request,
    transport::WarmPool* pool = nullptr, HealthMonitor* health = nullptr);

}  // namespace embrix
