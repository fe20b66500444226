// The relay between a client stream and a tunnel connection: each direction
// copies until its source ends and then half-closes its destination (the
// tunnel with closeWrite, the client with shutdown(send)); any error ends
// both directions and is returned.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/socket_base.hpp>
#include <cstdint>
#include <optional>
#include <span>

#include "host/error.h"
#include "host/transport/tunnel_connection.h"

namespace embrix::transport {

struct RelayCounts {
  std::uint64_t toTunnel = 0;  // client → server, early bytes included
  std::uint64_t toClient = 0;  // server → client
};

namespace detail {

template <class Socket>
void abortRelay(Socket& client, TunnelConnection& tunnel) {
  std::error_code ignored;
  client.cancel(ignored);
  client.shutdown(asio::socket_base::shutdown_both, ignored);
  tunnel.close();
}

template <class Socket>
asio::awaitable<Result<std::uint64_t>> relayUp(Socket& client, TunnelConnection& tunnel,
                                               std::span<const std::uint8_t> early,
                                               std::optional<Error>& failure) {
  std::uint64_t total = 0;
  if (!early.empty()) {
    Result<std::size_t> n = co_await tunnel.write(asio::buffer(early.data(), early.size()));
    if (!n) {
      if (!failure) failure = n.error();
      abortRelay(client, tunnel);
      co_return std::unexpected(n.error());
    }
    total += *n;
  }
  Result<std::uint64_t> copied = co_await tunnel.readFrom(client);
  if (!copied) {
    if (!failure) failure = copied.error();
    abortRelay(client, tunnel);
    co_return std::unexpected(copied.error());
  }
  if (!failure) {
    Status closed = tunnel.closeWrite();
    if (!closed) {
      failure = closed.error();
      abortRelay(client, tunnel);
    }
  }
  co_return total + *copied;
}

template <class Socket>
asio::awaitable<Result<std::uint64_t>> relayDown(Socket& client, TunnelConnection& tunnel,
                                                 std::optional<Error>& failure) {
  Result<std::uint64_t> copied = co_await tunnel.writeTo(client);
  if (!copied) {
    if (!failure) failure = copied.error();
    abortRelay(client, tunnel);
    co_return std::unexpected(copied.error());
  }
  if (!failure) {
    std::error_code ec;
    client.shutdown(asio::socket_base::shutdown_send, ec);
    // A client that has gone away already is no failure of the copy.
    if (ec && ec != asio::error::not_connected) {
      failure = systemError("shutdown", "", ec);
      abortRelay(client, tunnel);
    }
  }
  co_return *copied;
}

}  // namespace detail

// `early` holds bytes already read from the client; they go first and may
// ride with the held-back target address. `Socket` is any Asio stream socket
// (tcp::socket, local::stream_protocol::socket). The caller keeps both ends
// alive until the returned awaitable completes and closes them afterwards.
template <class Socket>
asio::awaitable<Result<RelayCounts>> relay(Socket& client, TunnelConnection& tunnel,
                                           std::span<const std::uint8_t> early = {}) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<Error> failure;
  auto [up, down] = co_await (detail::relayUp(client, tunnel, early, failure) &&
                              detail::relayDown(client, tunnel, failure));
  if (failure) co_return std::unexpected(*failure);
  co_return RelayCounts{up.value_or(0), down.value_or(0)};
}

}  // namespace embrix::transport
