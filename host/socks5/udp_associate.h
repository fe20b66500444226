// UDP ASSOCIATE: datagrams travel between this host and their destinations
// directly, never through the tunnel. One remote socket per pair of client
// source and destination, kept until its reader ends or the association does.
#pragma once

#include <functional>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "host/error.h"
#include "host/socks5/wire.h"

namespace embrix::socks5 {

// Answers the request and relays until the client's TCP connection ends.
// `log` receives whole lines.
asio::awaitable<Status> serveUdpAssociate(asio::ip::tcp::socket& client, const Request& request,
                                          std::function<void(std::string_view)> log);

}  // namespace embrix::socks5
