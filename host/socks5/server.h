// The SOCKS5 server: RFC 1928 without authentication. CONNECT goes wherever
// the dial function takes it, BIND is refused, UDP ASSOCIATE is relayed from
// this host directly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "host/error.h"
#include "host/socks5/wire.h"

namespace embrix::socks5 {

// A connection a CONNECT was dialled to, ready to carry the client's bytes.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // The address put in the success reply.
  virtual asio::ip::tcp::endpoint localEndpoint() const = 0;
  // Copies both ways, `early` first, half-closing each direction at its end;
  // returns at the first error or when both directions have ended.
  virtual asio::awaitable<Status> relay(asio::ip::tcp::socket& client,
                                        std::vector<std::uint8_t> early) = 0;
};

using DialFunction =
    std::function<asio::awaitable<Result<std::unique_ptr<Upstream>>>(const Request&)>;
// An address for a destination name, or none to keep the name as it is.
using NameResolver = std::function<std::optional<asio::ip::address>(std::string_view name)>;
using LogFunction = std::function<void(std::string_view line)>;

struct Settings {
  LogFunction log;  // gets whole lines, "[E]: " included
  NameResolver resolve;
  DialFunction dial;
};

class Server {
 public:
  explicit Server(Settings settings) : settings_(std::move(settings)) {}

  // Accepts clients until accepting fails, then closes the listener and
  // returns that failure; a closed listener reads "... use of closed network
  // connection" with ErrorCode::closed. Running out of descriptors is waited out, not fatal.
  // The server must outlive every connection it started.
  asio::awaitable<Error> serve(asio::ip::tcp::acceptor& listener);

 private:
  struct Relay;
  asio::awaitable<void> runConnection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer);
  asio::awaitable<Status> handshake(asio::ip::tcp::socket& client,
                                    const asio::ip::tcp::endpoint& peer,
                                    std::optional<Relay>& relay);
  void logError(std::string_view message) const;

  Settings settings_;
};

}  // namespace embrix::socks5
