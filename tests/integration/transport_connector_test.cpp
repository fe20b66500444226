/*
 * Dials loopback ports with dialTcp and checks what comes back: a connected socket with its
 * options set, or an error with the expected wording. Both tests go through dial(), which runs the
 * coroutine to its end on the test's own io_context. They repeat each address with no deadline and
 * with one five seconds ahead, so both ways of connecting must give the same outcome.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>

#include "host/transport/connector.h"
#include "support/run_awaitable.h"
#include "support/ss_server.h"

namespace embrix::transport {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

Result<tcp::socket> dial(asio::io_context& io, std::string hostPort, Deadline deadline) {
  return test::runAwaitable(io, dialTcp(io.get_executor(), std::move(hostPort), deadline), 20s);
}

// The value stays -1 if getsockopt fails, which matches none of the expected settings.
int intOption(tcp::socket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(s.native_handle(), level, name, &value, &len);
  return value;
}

TEST(TransportConnector, ConnectsByNameWithNoDelayAndKeepAlive) {
  asio::io_context io;
  // Nothing accepts on this listener: the kernel completes the handshakes from its backlog, so
  // dialling succeeds without a server thread. Port 0 lets the kernel pick a free port.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(listener.local_endpoint().port());
  // A single address without a deadline takes a shorter path than the race.
  for (const std::string host : {"localhost", "127.0.0.1"})
    for (Deadline deadline : {kNoDeadline, Clock::now() + 5s}) {
      Result<tcp::socket> s = dial(io, host + ":" + port, deadline);
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(s->remote_endpoint().port(), listener.local_endpoint().port());
      EXPECT_EQ(intOption(*s, IPPROTO_TCP, TCP_NODELAY), 1);
      EXPECT_EQ(intOption(*s, SOL_SOCKET, SO_KEEPALIVE), 1);
      // With these three values an idle peer that stops answering is given up after about 15 + 9 *
      // 15 = 150 seconds.
      EXPECT_EQ(intOption(*s, IPPROTO_TCP, TCP_KEEPIDLE), 15);
      EXPECT_EQ(intOption(*s, IPPROTO_TCP, TCP_KEEPINTVL), 15);
      EXPECT_EQ(intOption(*s, IPPROTO_TCP, TCP_KEEPCNT), 9);
    }
}

TEST(TransportConnector, ErrorsKeepThePlatformWords) {
  asio::io_context io;
  std::uint16_t closed = test::pickFreePort();
  struct Case {
    std::string hostPort;
    std::string message;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(closed),
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: connection refused"},
      {"[::1]:" + std::to_string(closed),
       "dial tcp [::1]:" + std::to_string(closed) + ": connect: "},  // refused, or no IPv6 here
      {"127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    for (Deadline deadline : {kNoDeadline, Clock::now() + 5s}) {
      Result<tcp::socket> s = dial(io, c.hostPort, deadline);
      ASSERT_FALSE(s) << c.hostPort;
      EXPECT_EQ(s.error().message.rfind(c.message, 0), 0u) << s.error().message;
    }
  }
}

}  // namespace
}  // namespace embrix::transport
