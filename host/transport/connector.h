// The base connector: plain TCP to "host:port", resolving the host through
// the system resolver at every call.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "host/deadline.h"
#include "host/error.h"

namespace embrix::transport {

using Clock = std::chrono::steady_clock;
using embrix::Deadline;
using embrix::kNoDeadline;

// TCP keep-alive: first probe after 15 s idle, then every 15 s, 9 probes.
// Set on a listener, its accepted connections inherit it.
void enableKeepAlive(int fd);

// Tries the addresses of the first address's family one after another and
// those of the other family 300 ms later, in parallel; the first connection
// made wins. Under a deadline each attempt gets an equal share of the time
// left, at least 2 s, never beyond the deadline. The socket has TCP_NODELAY,
// keep-alive (15 s idle, 15 s interval, 9 probes) and a 30 s limit on data
// left unacknowledged (TCP_USER_TIMEOUT; TCP_RXT_CONNDROPTIME on macOS).
// Errors keep the platform's words: "dial tcp 127.0.0.1:9: connect: connection refused".
asio::awaitable<Result<asio::ip::tcp::socket>> dialTcp(asio::any_io_executor executor,
                                                       std::string hostPort, Deadline deadline);

}  // namespace embrix::transport
