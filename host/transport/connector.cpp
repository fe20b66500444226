#include "host/transport/connector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "host/host_port.h"
#include "host/socket_io.h"

namespace embrix::transport {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr auto kFallbackDelay = 300ms;
constexpr auto kMinAttemptTime = 2s;
constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// How long data may stay unacknowledged before the connection is given up.
// Without a bound a black-holed path holds a connection for the whole of
// TCP's retransmissions (about 15 minutes), and keep-alive does not probe
// while data waits. 30 s is many times any round trip a user could browse
// over, a mobile network's handover included, and well below the time a
// person waits before reloading a page.
constexpr int kUnacknowledgedLimitSeconds = 30;

std::string endpointText(const tcp::endpoint& ep) {
  return joinHostPort(ep.address().to_string(), ep.port());
}

Error connectError(const tcp::endpoint& ep, std::error_code ec) {
  return systemError("dial tcp " + endpointText(ep) + ": connect", "", ec);
}

// Asio's connect asks poll() whether a finished connect is done before it
// reads the outcome; SO_ERROR alone tells, which is a system call less per
// dial. An error with nothing to read is the wait's own.
asio::awaitable<std::error_code> connectSocket(tcp::socket& socket, const tcp::endpoint& ep) {
  std::error_code ec;
  if (socket.open(ep.protocol(), ec); ec) co_return ec;
  if (socket.native_non_blocking(true, ec); ec) co_return ec;
  if (::connect(socket.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0)
    co_return std::error_code();
  // An interrupted connect goes on in the background, as one in progress does.
  if (errno != EINPROGRESS && errno != EINTR) co_return lastSystemError();
  auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
  if (waited) co_return waited;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &size) != 0)
    co_return lastSystemError();
  co_return std::error_code(error, asio::error::get_system_category());
}

void limitUnacknowledgedTime(int fd) {
#if defined(__APPLE__)
  int seconds = kUnacknowledgedLimitSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_RXT_CONNDROPTIME, &seconds, sizeof seconds);
#else
  unsigned milliseconds = kUnacknowledgedLimitSeconds * 1000u;
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
#endif
}

void tuneSocket(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  enableKeepAlive(socket.native_handle());
  limitUnacknowledgedTime(socket.native_handle());
}

// The attempts of one dial: up to two lanes (one per address family) that
// share the deadline and stop when either has connected.
struct Race {
  explicit Race(asio::any_io_executor ex, Deadline deadline, std::size_t addresses)
      : done(ex, Clock::time_point::max()), deadline(deadline), untried(addresses) {}

  asio::steady_timer done;  // cancelled to wake the dialer
  Deadline deadline;
  std::size_t untried;
  int lanesLeft = 0;
  bool finished = false;
  std::optional<tcp::socket> winner;
  std::optional<Error> errors[2];
  tcp::socket* attempt[2] = {nullptr, nullptr};
  asio::steady_timer* fallbackWait = nullptr;

  void win(tcp::socket socket) {
    finished = true;
    winner.emplace(std::move(socket));
    for (tcp::socket* s : attempt) {
      std::error_code ignored;
      if (s != nullptr) s->cancel(ignored);
    }
    if (fallbackWait != nullptr) fallbackWait->cancel();
    done.cancel();
  }

  void laneEnded() {
    if (--lanesLeft == 0) done.cancel();
  }

  Clock::time_point attemptDeadline() const {
    if (deadline == kNoDeadline) return Clock::time_point::max();
    auto now = Clock::now();
    if (now >= deadline) return now;
    auto share = (deadline - now) / static_cast<long>(std::max<std::size_t>(untried, 1));
    return std::min(deadline, now + std::max<Clock::duration>(share, kMinAttemptTime));
  }
};

asio::awaitable<void> runLane(std::shared_ptr<Race> race, int lane,
                              std::vector<tcp::endpoint> endpoints, Clock::duration delay) {
  auto ex = co_await asio::this_coro::executor;
  if (delay.count() > 0) {
    asio::steady_timer wait(ex, delay);
    race->fallbackWait = &wait;
    co_await wait.async_wait(kTuple);
    race->fallbackWait = nullptr;
  }
  for (const tcp::endpoint& ep : endpoints) {
    if (race->finished) break;
    asio::steady_timer timeout(ex, race->attemptDeadline());
    --race->untried;
    tcp::socket socket(ex);
    race->attempt[lane] = &socket;
    auto outcome = co_await (connectSocket(socket, ep) || timeout.async_wait(kTuple));
    race->attempt[lane] = nullptr;
    if (race->finished) break;
    if (outcome.index() == 0) {
      const std::error_code ec = std::get<0>(outcome);
      if (!ec) {
        race->win(std::move(socket));
        break;
      }
      if (!race->errors[lane]) race->errors[lane] = connectError(ep, ec);
    } else if (!race->errors[lane]) {
      race->errors[lane] =
          Error{"dial tcp " + endpointText(ep) + ": i/o timeout", ErrorCode::cancelled};
    }
  }
  // A primary family that has failed throughout need not hold the other back.
  if (lane == 0 && race->fallbackWait != nullptr) race->fallbackWait->cancel();
  race->laneEnded();
}

// An address literal with a numeric port needs no lookup. Skipping the
// resolver matters: it runs each lookup on a helper thread, which costs every
// connection to a server given by address two thread hand-offs.
asio::awaitable<Result<std::vector<tcp::endpoint>>> lookup(asio::any_io_executor executor,
                                                           const std::string& host,
                                                           const std::string& port) {
  // Address parsing and the resolver read up to a NUL and would reach another host.
  if (host.find('\0') != std::string::npos)
    co_return std::unexpected(systemError("dial tcp: lookup " + host, "",
                                          std::make_error_code(std::errc::invalid_argument)));
  // v4 first: the library's parser tries v6 first, and most servers are v4.
  std::error_code ec;
  asio::ip::address literal = asio::ip::make_address_v4(host, ec);
  if (ec) literal = asio::ip::make_address(host, ec);
  unsigned number = 0;
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (!ec && parsed == std::errc() && end == port.data() + port.size() && number <= 65535)
    co_return std::vector<tcp::endpoint>{{literal, static_cast<unsigned short>(number)}};
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return std::unexpected(systemError("dial tcp: lookup " + host, "", rec));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// One address and no deadline leave nothing to race or time: the common case
// of a server given by address connects without the race's task and timers.
asio::awaitable<Result<tcp::socket>> connectOnly(asio::any_io_executor executor,
                                                 const tcp::endpoint& ep) {
  tcp::socket socket(executor);
  const std::error_code ec = co_await connectSocket(socket, ep);
  if (ec) co_return std::unexpected(connectError(ep, ec));
  tuneSocket(socket);
  co_return socket;
}

}  // namespace

void enableKeepAlive(int fd) {
  int on = 1, idle = kKeepAliveSeconds, interval = kKeepAliveSeconds, probes = kKeepAliveProbes;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#if defined(__APPLE__)
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#else
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#endif
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

asio::awaitable<Result<tcp::socket>> dialTcp(asio::any_io_executor executor, std::string hostPort,
                                             Deadline deadline) {
  auto split = splitHostPort(hostPort);
  if (!split)
    co_return makeError("dial tcp: address " + hostPort + ": " + std::string(split.error()));
  std::string host(split->host);
  std::string port = split->port.empty() ? std::string("0") : std::string(split->port);

  auto endpoints = co_await lookup(executor, host, port);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  if (endpoints->size() == 1 && deadline == kNoDeadline)
    co_return co_await connectOnly(executor, endpoints->front());
  std::vector<tcp::endpoint> lanes[2];
  for (const tcp::endpoint& ep : *endpoints) {
    bool sameFamily = lanes[0].empty() || lanes[0].front().protocol() == ep.protocol();
    lanes[sameFamily ? 0 : 1].push_back(ep);
  }
  if (lanes[0].empty()) co_return makeError("dial tcp: lookup " + host + ": no such host");

  auto race = std::make_shared<Race>(executor, deadline, lanes[0].size() + lanes[1].size());
  for (int lane = 0; lane < 2; ++lane) {
    if (lanes[lane].empty()) continue;
    ++race->lanesLeft;
    Clock::duration delay = lane == 0 ? Clock::duration::zero() : kFallbackDelay;
    asio::co_spawn(executor, runLane(race, lane, std::move(lanes[lane]), delay), asio::detached);
  }
  while (!race->finished && race->lanesLeft > 0) co_await race->done.async_wait(kTuple);
  if (!race->winner)
    co_return std::unexpected(race->errors[0] ? *race->errors[0] : *race->errors[1]);
  tcp::socket socket = std::move(*race->winner);
  race->winner.reset();
  tuneSocket(socket);
  co_return socket;
}

}  // namespace embrix::transport
